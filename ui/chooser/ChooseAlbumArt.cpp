/*
 * Turns picture bytes into grid candidates and drives the chooser until its completion is called.
 * The chooser's beginLookup gives the search a new receiver, which builds candidates on the
 * search's thread and posts them to the main thread, where they count if that receiver is still
 * mReceiver. Chooser and receiver hold each other while a lookup runs; the end of the lookup or
 * cancelLookup breaks that cycle. Once endDialog has set mQuitting, picks and new lookups are
 * refused. The host and the texts have to be set before beginWithCompletionHandler.
 */
#include "ui/chooser/ChooseAlbumArt.h"

#include <algorithm>
#include <cctype>

#include "art/lookup/LookupHttp.h"
#include "base/files/XFileRewrite.h"
#include "base/text/DisplayText.h"
#include "platform/image/Image.h"
#include "tags/ui/SNArtworkElem.h"
#include "ui/host/SNCPanelHost.h"
#include "ui/progress/KzBlocks.h"
#include "platform/AsciiText.h"

namespace img = czplatform::image;

// ---------------------------------------------------------------- candidates

void DiscGrabChooseAlbumArtData::setData(std::string bytes)
{
    mData = std::move(bytes);
    const SNSize probed = SNArtworkElem::queryImageSizeOfImage(mData.data(), mData.size());
    Width = int32_t(probed.width);
    Height = int32_t(probed.height);
}

std::string DiscGrabChooseAlbumArtData::subLabel() const
{
    if (subLabelCustom)
        return *subLabelCustom;
    return std::to_string(Width) + " x " + std::to_string(Height) + ", " +
           FormatFileSize(mData.size(), true).UTF8();
}

ChooserCandidate MakeChooserCandidate(std::string bytes, std::string label, std::optional<std::string> subLabel,
                                      std::string url, int32_t merit)
{
    auto c = std::make_shared<DiscGrabChooseAlbumArtData>();
    c->setData(std::move(bytes));
    c->label = std::move(label);
    c->subLabelCustom = std::move(subLabel);
    c->URL = std::move(url);
    c->Merit = merit;
    // The online search's caps: a picture that announces more pixels than a
    // lookup accepts is never decoded, wherever it came from.
    img::DecodeLimits limits;
    limits.maxPixels = kLookupMaxPicturePixels;
    auto picture = std::make_shared<img::Image>();
    // The caps are tested before Decode is called. The product is taken in 64 bits: 70000 x 70000
    // is 4,900,000,000, which would wrap in 32 bits. A refused or undecodable picture is still
    // returned, with a null thumbnail.
    if (c->mData.size() <= kLookupMaxPictureBytes && c->Width > 0 &&
        uint64_t(c->Width) * uint64_t(c->Height) <= kLookupMaxPicturePixels &&
        picture->Decode(c->mData.data(), c->mData.size(), img::FormatUnknown, limits)) {
        const double w = picture->Width(), h = picture->Height();
        // The longer side comes down to 256 and nothing is enlarged: 1000 x 500 gives scale 0.256
        // and 256 x 128. The lower bound of 1.0 below serves narrow pictures: 4000 x 10 would
        // otherwise be 0.64 high.
        const double scale = std::min(1.0, double(DiscGrabChooseAlbumArtData::kThumbnailPixels) / std::max(w, h));
        KZImageRef full = KZImage::withBitmap(picture);
        if (full)
            c->thumbnail = full->exportBitmapRep({std::max(1.0, w * scale), std::max(1.0, h * scale)});
    }
    return c;
}

namespace {

std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && s[a] == ' ')
        ++a;
    while (b > a && s[b - 1] == ' ')
        --b;
    return s.substr(a, b - a);
}

}  // namespace

std::string ChooserSearchText(const std::string& album, const std::string& artist)
{
    std::string a = Trim(artist);
    const std::string lower = LowerAscii(a);
    if (lower == "various" || lower == "various artists" || lower == "va" || lower == "compilation")
        a.clear();
    // The length test keeps size() - 5 from wrapping. In "Band, The" the last five of nine
    // characters match and the first four are kept.
    if (a.size() >= 5 && LowerAscii(a.substr(a.size() - 5)) == ", the")
        a = "The " + a.substr(0, a.size() - 5);
    const std::string al = Trim(album);
    return a.empty() ? al : a + " - " + al;
}

// ---------------------------------------------------------------- receiver

SNCChooseAlbumArtReceiver::SNCChooseAlbumArtReceiver(std::shared_ptr<DiscGrabChooseAlbumArt> o)
    : mEvtQuit(std::make_shared<XEvent>()), owner(std::move(o))
{
    mEvtQuit->Create();
}

// Needs a live owner, whose texts are read before the search starts. Both callbacks hold self, so
// a late reply still meets a valid receiver after the chooser has dropped it.
void SNCChooseAlbumArtReceiver::beginLookup(const STAALookupArg& arg)
{
    auto self = shared_from_this();
    const XStr search(owner->forArtistAlbum()), match(owner->matchArtistAlbum());
    DiscGrabChooseAlbumArt::LookupStarter start = owner->lookupStarter();
    if (!start)
        start = [](ArtReplyCallback r, ArtCompletionCallback c, STAALookupArg a, const XStr& s, const XStr& m,
                   std::shared_ptr<XEvent> e) { BeginLookup(std::move(r), std::move(c), a, s, m, std::move(e)); };
    start(
        [self](std::shared_ptr<STAALookupReply> reply) {
            if (!reply)
                return;
            // On the search's thread: the probe and the decoding happen here.
            std::string bytes(reinterpret_cast<const char*>(reply->image.ptr), size_t(reply->image.size));
            self->addAlbumArt(MakeChooserCandidate(std::move(bytes), reply->label.UTF8(), std::nullopt,
                                                   reply->URL.UTF8(), reply->merit));
        },
        [self](const STAALookupEnd& end) { self->addAlbumArtDone(end); }, arg, search, match, mEvtQuit);
}

// The owner test stands inside the posted block because owner belongs to the main thread, and
// cancelLookup may clear it between posting and running.
void SNCChooseAlbumArtReceiver::addAlbumArt(ChooserCandidate candidate)
{
    auto self = shared_from_this();
    performBlockOnMainThread([self, candidate] {
        if (self->owner)
            self->owner->addAlbumArt(self, candidate);
    });
}

void SNCChooseAlbumArtReceiver::setProgressLabel(const std::string& text)
{
    auto self = shared_from_this();
    performBlockOnMainThread([self, text] {
        if (self->owner)
            self->owner->setProgressLabel(self, text);
    });
}

// Moving owner out empties the member before the chooser is called, which ends the cycle; the
// local reference keeps the chooser alive until its addAlbumArtDone returns.
void SNCChooseAlbumArtReceiver::addAlbumArtDone(const STAALookupEnd& end)
{
    auto self = shared_from_this();
    performBlockOnMainThread([self, end] {
        // The lookup has ended: the chooser need not be kept any longer.
        if (auto o = std::move(self->owner))
            o->addAlbumArtDone(self, end);
    });
}

void SNCChooseAlbumArtReceiver::cancelLookup()
{
    mEvtQuit->Set();
    // What the aborted lookup still sends finds no chooser.
    owner.reset();
}

// ---------------------------------------------------------------- chooser

DiscGrabChooseAlbumArt::DiscGrabChooseAlbumArt() = default;

DiscGrabChooseAlbumArt::~DiscGrabChooseAlbumArt()
{
    // No receiver can still hold the chooser here, since its owner reference would have kept it
    // alive. What remains is to signal the event and drop the receiver.
    detachLookup();
}

bool DiscGrabChooseAlbumArt::dialogAvailable()
{
    return OnlineLookupsAllowed();
}

void DiscGrabChooseAlbumArt::setAlbum(const std::string& album, const std::string& artist,
                                      const std::string& matchAlbum)
{
    mSearchText = ChooserSearchText(album, artist);
    mMatchText = matchAlbum;
    searchTextChanged();
}

void DiscGrabChooseAlbumArt::setSearchTag(NTag& tag)
{
    XStr search, match;
    BuildArtLookupQuery(tag, search, match);
    mSearchText = search.UTF8();
    mMatchText = match.UTF8();
    searchTextChanged();
}

void DiscGrabChooseAlbumArt::setExistingArt(const ExistingArtList& list)
{
    forcedItems.clear();
    // An empty subLabel is passed as no value, because subLabel() would return a present but empty
    // text instead of the picture's size.
    for (const ExistingArtEntry& e : list)
        forcedItems.push_back(MakeChooserCandidate(
            e.bytes, e.label, e.subLabel.empty() ? std::nullopt : std::optional<std::string>(e.subLabel), "",
            kArtMeritHeld));
}

void DiscGrabChooseAlbumArt::beginWithCompletionHandler(std::function<void(int)> completion)
{
    mCompletionHandler = std::move(completion);
    auto host = mHost.lock();
    if (!host)
        return;
    // Read before setCurrentPanel replaces it, because endDialog puts this panel back.
    // shared_from_this requires that a shared_ptr already owns the chooser.
    mParentPanel = host->currentPanel();
    host->setCurrentPanel(shared_from_this());
}

void DiscGrabChooseAlbumArt::panelAttachedToHost(const std::shared_ptr<SNCPanelHostBase>& host)
{
    mHost = host;
    start();
}

czui::UiWindow* DiscGrabChooseAlbumArt::window() const
{
    auto host = mHost.lock();
    return host ? &host->mainWindow() : nullptr;
}

// The body runs once, so attaching the panel again starts no second lookup. The caller's pictures
// are listed first and show even when beginLookup refuses an empty text.
void DiscGrabChooseAlbumArt::start()
{
    if (mOneTimeInitDone)
        return;
    mOneTimeInitDone = true;
    mItems = forcedItems;
    itemsChanged();
    if (!beginLookup())
        setStatus(kPleaseEnterPattern, false);
}

// Without a progress value the indicator stays as it is, so counting messages change just the
// text.
void DiscGrabChooseAlbumArt::setStatus(const std::string& text, std::optional<bool> progress)
{
    mStatus = text;
    if (progress)
        mProgressVisible = *progress;
    statusChanged();
}

bool DiscGrabChooseAlbumArt::beginLookup()
{
    if (mSearchText.empty() || mQuitting)
        return false;
    setStatus(kRequestingArt, true);
    // The finds of the earlier search leave the grid and forcedItems stay. mReceiver is assigned
    // before its beginLookup is called, since messages are accepted by comparison with it.
    detachLookup();
    mItems = forcedItems;
    itemsChanged();
    mReceiver = std::make_shared<SNCChooseAlbumArtReceiver>(
        std::static_pointer_cast<DiscGrabChooseAlbumArt>(shared_from_this()));
    STAALookupArg arg;
    arg.searchServer = true;
    arg.searchDiscogs = !m_isDiscGrab;
    mReceiver->beginLookup(arg);
    return true;
}

void DiscGrabChooseAlbumArt::detachLookup()
{
    if (mReceiver)
        mReceiver->cancelLookup();
    mReceiver.reset();
}

void DiscGrabChooseAlbumArt::searchTextEdited(const std::string& text)
{
    if (text == mSearchText)
        return;
    mSearchText = text;
    // A delayed block whose number is no longer the latest does nothing. With first edits at 0 and
    // 0.4 seconds, block 1 wakes at 1.0, sees 2 and returns; block 2 searches at 1.4. The weak
    // reference keeps a waiting block from holding the chooser.
    const uint32_t edit = ++mEditIncrement;
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    performBlockAfterDelay(
        [weak, edit] {
            auto self = std::static_pointer_cast<DiscGrabChooseAlbumArt>(weak.lock());
            if (!self || self->mQuitting || self->mEditIncrement != edit)
                return;
            XStr search, match;
            BuildArtLookupQueryFromNames(XStr(self->mSearchText), search, match);
            self->mMatchText = match.UTF8();
            if (!self->beginLookup())
                self->setStatus(kPleaseEnterPattern, false);
        },
        kSearchDelaySeconds);
}

void DiscGrabChooseAlbumArt::addAlbumArt(const std::shared_ptr<SNCChooseAlbumArtReceiver>& from,
                                         ChooserCandidate candidate)
{
    if (!from || from != mReceiver || !candidate)
        return;
    // Goes in front of the first higher merit, so equal merits keep their order of arrival: 10
    // added to 0, 10, 20 lands just before 20.
    auto at = std::find_if(mItems.begin(), mItems.end(),
                           [&](const ChooserCandidate& c) { return c->Merit > candidate->Merit; });
    mItems.insert(at, std::move(candidate));
    itemsChanged();
    setStatus("Reading Art " + std::to_string(mItems.size()) + "...");
}

void DiscGrabChooseAlbumArt::setProgressLabel(const std::shared_ptr<SNCChooseAlbumArtReceiver>& from,
                                              const std::string& text)
{
    if (from && from == mReceiver)
        setStatus(text);
}

void DiscGrabChooseAlbumArt::addAlbumArtDone(const std::shared_ptr<SNCChooseAlbumArtReceiver>& from,
                                             const STAALookupEnd& end)
{
    if (!from || from != mReceiver)
        return;
    // The caller's own pictures may be listed: they are not what the search found.
    if (end.couldNotConnect) {
        setStatus(kCouldNotConnect, false);
        return;
    }
    const size_t n = mItems.size();
    setStatus(n ? std::to_string(n) + (n == 1 ? " Cover" : " Covers") + " Found" : std::string(kNoArtFound), false);
}

ChooserCandidate DiscGrabChooseAlbumArt::candidateAt(int64_t index) const
{
    return index >= 0 && size_t(index) < mItems.size() ? mItems[size_t(index)] : nullptr;
}

// Compares pointers, not pictures: a cover found again by a new search is a different candidate.
// The caller's own candidates are reused from forcedItems, so they stay listed across searches.
bool DiscGrabChooseAlbumArt::isListed(const ChooserCandidate& candidate) const
{
    return candidate && std::find(mItems.begin(), mItems.end(), candidate) != mItems.end();
}

void DiscGrabChooseAlbumArt::gridSelected(int64_t index)
{
    ChooserCandidate clicked = candidateAt(index);
    if (!clicked || mQuitting)
        return;
    // endDialogWithSelection repeats the tests when the block runs, so a second click within the
    // delay does nothing once the first has ended the dialog.
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    performBlockAfterDelay(
        [weak, clicked] {
            if (auto self = std::static_pointer_cast<DiscGrabChooseAlbumArt>(weak.lock()))
                self->endDialogWithSelection(clicked);
        },
        kSelectionDelaySeconds);
}

void DiscGrabChooseAlbumArt::endDialogWithSelection(const ChooserCandidate& chosen)
{
    if (!isListed(chosen) || mQuitting)
        return;
    // Set before endDialog, so that the completion called there finds the choice in selected().
    mSelected = chosen;
    // Only a picture that came from an address tells the server anything,
    // and only while the user allows online services.
    if (!chosen->URL.empty() && OnlineLookupsAllowed()) {
        const XStr url(chosen->URL), match(mMatchText);
        if (mReporter)
            mReporter(uint32_t(std::max(0, chosen->Width)), uint32_t(std::max(0, chosen->Height)), url, match);
        else
            StoreUserArtSelectionToCadenzio(uint32_t(std::max(0, chosen->Width)),
                                            uint32_t(std::max(0, chosen->Height)), url, match);
    }
    endDialog(1);
}

void DiscGrabChooseAlbumArt::onMenuChoose(const ChooserCandidate& chosen)
{
    if (!isListed(chosen) || mQuitting)
        return;
    mSelected = chosen;
    endDialog(1);
}

void DiscGrabChooseAlbumArt::onMenuView(const ChooserCandidate& c)
{
    if (isListed(c))
        showArtwork(c);
}

void DiscGrabChooseAlbumArt::showArtwork(const ChooserCandidate&) {}

void DiscGrabChooseAlbumArt::onMenuSave(const ChooserCandidate& c)
{
    if (!isListed(c))
        return;
    SNArtworkElem elem;
    elem.setContent(c->mData);
    czui::UiSavePanel panel;
    panel.title = "Save Artwork";
    panel.name = c->label;
    if (auto ext = elem.formatExtension())
        panel.extensions = {*ext};
    // The callbacks hold c, so the bytes last through the write even if a new search clears the
    // grid. The chooser is held weakly: if it has gone, the file is still written and just the
    // failure alert is left out.
    std::weak_ptr<SNCPanel> weak = shared_from_this();
    czui::FilePanels().BeginSaveSheet(window(), panel, [c, weak](czui::UiSaveAnswer answer) {
        if (!answer || answer->empty())
            return;
        // Beside the target first, then renamed: a full disk or a crash
        // never leaves a cut picture under the chosen name.
        const std::string path = *answer;
        performBlockInBackground([c, weak, path] {
            const bool ok = WriteFileAtomically(XStr(path).p, c->mData.data(), uint64_t(c->mData.size()));
            performBlockOnMainThread([weak, ok, path] {
                auto self = std::static_pointer_cast<DiscGrabChooseAlbumArt>(weak.lock());
                if (!self || ok)
                    return;
                czui::UiAlert alert;
                alert.message = kSaveFailed;
                alert.informative = path;
                alert.buttons = {"OK"};
                czui::Alerts().BeginSheet(self->window(), alert, [](int) {});
            });
        });
    });
}

void DiscGrabChooseAlbumArt::onSort()
{
    // Largest smaller side first: 700 x 700 (700) comes before 1400 x 600 (600). The stable sort
    // leaves equal sizes in their previous order.
    std::stable_sort(mItems.begin(), mItems.end(),
                     [](const ChooserCandidate& a, const ChooserCandidate& b) { return a->size() > b->size(); });
    itemsChanged();
}

void DiscGrabChooseAlbumArt::endDialog(int code)
{
    if (mQuitting)
        return;
    // Raised first, so that another cancel or pick set off by the steps below returns at once.
    mQuitting = true;
    detachLookup();
    auto host = mHost.lock();
    SNCPanelPtr parent = std::move(mParentPanel);
    mParentPanel.reset();
    if (host && parent)
        host->setCurrentPanel(parent);
    if (auto done = std::move(mCompletionHandler)) {
        // A moved-from std::function has no specified content, so the member is cleared explicitly
        // before the callback runs. The parent panel has been restored by then.
        mCompletionHandler = nullptr;
        done(code);
    }
}
