// The online art search: one lookup asks every source (the Cadenzio server,
// the iTunes album search, Discogs and the web search templates) on a
// sub-thread of its own, hands each picture to the reply callback as soon as
// a source has it, and ends with exactly one completion callback once every
// sub-thread has ended, also after an abort.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "art/lookup/LookupHttp.h"
#include "base/process/XEvent.h"
#include "base/process/XThread.h"
#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"

class NTag;

struct STAALookupArg
{
    bool searchServer = true;
    bool searchDiscogs = true;
};

// Display order of the chooser: lower first.
enum : int32_t {
    kArtMeritHeld = -1,
    kArtMeritDiscogs = 0,
    kArtMeritServer = 1,
    kArtMeritITunes = 2,
    kArtMeritWeb = 3,
};

struct STAALookupReply
{
    XMem image;
    XStr label;
    XStr URL;
    XStr artId;
    int32_t merit = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// How a lookup ended.
struct STAALookupEnd
{
    // Its sources asked, and every request failed before any reply came
    // back (no network, no name service): not the same as finding nothing.
    bool couldNotConnect = false;
};

using ArtReplyCallback = std::function<void(std::shared_ptr<STAALookupReply>)>;
using ArtCompletionCallback = std::function<void(const STAALookupEnd&)>;

// The shared state of one lookup; every thread of it holds a reference.
struct STAAInstance
{
    LookupRequest request;
    ArtReplyCallback reply;
    ArtCompletionCallback completion;
    std::shared_ptr<XEvent> abort;
    STAALookupArg arg;
    std::recursive_mutex lock;
    XStrList seenURLs;
    XStr searchText;
    XStr matchText;
    // What the source threads' requests reached.
    LookupReach reach;
};

// A group of abortable sub-threads.
class clSubThreads
{
public:
    clSubThreads();
    ~clSubThreads();
    clSubThreads(const clSubThreads&) = delete;
    clSubThreads& operator=(const clSubThreads&) = delete;

    // Starts the function on a new thread with that thread's stop event.
    clSubThreads& operator+=(std::function<void(XEvent&)> body);
    // Returns once every thread has ended by itself, or at once when the
    // abort event is set; either way every thread has been told to stop and
    // has been joined before it returns.
    void Wait(XEvent* abort);

private:
    void StopAll();

    std::vector<std::unique_ptr<XThread>> m_threads;
    std::atomic<int32_t> m_running{0};
    XEvent m_done;
};

// The input of one web-template sub-thread: the query and six template lines.
struct STPassvoidThreadSearchOnlineArt
{
    XStr query;
    XStr lines[6];
};

void BeginLookup(ArtReplyCallback reply, ArtCompletionCallback completion, STAALookupArg arg,
                 const XStr& searchText, const XStr& matchText, std::shared_ptr<XEvent> abort);
void BeginLookup(ArtReplyCallback reply, ArtCompletionCallback completion, STAALookupArg arg, NTag& tag,
                 std::shared_ptr<XEvent> abort);
void BeginLookup(ArtReplyCallback reply, ArtCompletionCallback completion, STAALookupArg arg,
                 const XStr& artistDashAlbum, std::shared_ptr<XEvent> abort);

void BuildArtLookupQuery(NTag& tag, XStr& searchText, XStr& matchText);
XStr BuildArtLookupSearchText(NTag& tag);
void BuildArtLookupQueryFromNames(const XStr& text, XStr& searchText, XStr& matchText);

// Today's local date as a number YYYYMMDD: what "artlastfetchday" holds
// after a successful fetch of the template file.
int32_t LocalDateNumber(std::time_t when);

// Fetches the template file (setting "Art-TemplateURL") into "artsearch1"
// unless it was fetched on that date already. True when it fetched.
bool FetchSearchTemplates(const LookupRequest& base, int32_t today);

// The body of the lookup thread (BeginLookup runs it detached).
void RunArtLookup(const std::shared_ptr<STAAInstance>& instance);

// Reports the user's final choice to the Cadenzio server on a detached
// thread; the body it sends, and the upload itself (synchronous, for tests).
void StoreUserArtSelectionToCadenzio(uint32_t width, uint32_t height, const XStr& url, const XStr& matchText);
void BuildArtSelectionBody(uint32_t width, uint32_t height, const XStr& url, const XStr& matchText,
                           std::string& body, uint32_t& crc);
bool SendUserArtSelection(uint32_t width, uint32_t height, const XStr& url, const XStr& matchText);

// Little-endian UTF-16 of every character's low 16 bits, no terminator.
std::string Utf16LowBytes(const XStr& text);
