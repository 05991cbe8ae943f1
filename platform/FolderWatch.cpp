/*
 * Watches a folder and everything below it through inotify and reports changes as a single delayed
 * callback. A successful start walks the tree to place the watches, then hands the descriptors to
 * a thread that sleeps in poll until an event, a due callback or a stop request. New subfolders
 * are added by that thread as their events arrive, so the map of watched folders is shared with
 * callers and guarded by a mutex. Stopping signals an eventfd and joins the thread before the
 * state and its descriptors go away.
 */
#include "platform/FolderWatch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace czplatform {

namespace {

// IN_ONLYDIR is a condition, not an event: adding a watch fails if the path is no longer a folder.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct FolderWatch::State {
    int inotifyFd = -1;
    int stopFd = -1;
    std::thread thread;
    std::atomic<bool> running{false};
    mutable std::mutex mutex;
    // inotify returns the same descriptor for a folder already watched, so adding it again updates
    // its path instead of making a second entry.
    std::unordered_map<int, std::string> folders;  // watch descriptor -> folder
    Callback changed;
    int latencyMs = 1000;

    ~State()
    {
        if (inotifyFd >= 0)
            close(inotifyFd);
        if (stopFd >= 0)
            close(stopFd);
    }

    // Adds a watch on the folder and every folder below it (links are not
    // followed, so the walk stays inside the tree).
    void AddTree(const std::string& root)
    {
        std::vector<std::string> pending{root};
        while (!pending.empty()) {
            std::string dir = std::move(pending.back());
            pending.pop_back();
            // The watched folder itself may be a link; below it links are
            // not followed.
            const uint32_t mask = dir == root ? kEvents : kEvents | IN_DONT_FOLLOW;
            // The watch comes before the listing, so a subfolder created in between is reported as
            // an event even if readdir misses it. A folder that can't be watched is skipped with
            // its subtree.
            const int wd = inotify_add_watch(inotifyFd, dir.c_str(), mask);
            if (wd < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                folders[wd] = dir;
            }
            DIR* d = opendir(dir.c_str());
            if (!d)
                continue;
            while (dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                bool isDir = e->d_type == DT_DIR;
                // Some file systems leave the type unknown, so the entry itself is examined, again
                // without following links.
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st{};
                    isDir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                if (isDir)
                    pending.push_back(dir + (dir.back() == '/' ? "" : "/") + e->d_name);
            }
            closedir(d);
        }
    }

    // Reads the waiting events; true when any of them is a change.
    bool DrainEvents()
    {
        alignas(inotify_event) char buffer[16384];
        bool any = false;
        for (;;) {
            const ssize_t n = read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0)
                return any;
            for (ssize_t at = 0; at < n;) {
                const inotify_event* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name's length includes its padding: a 16-byte header with a 16-byte name
                // field moves on by 32.
                at += ssize_t(sizeof(inotify_event) + ev->len);
                // The kernel sends this once a watch is gone, for example after its folder was
                // deleted. It only tidies the map and doesn't count as a change.
                if (ev->mask & IN_IGNORED) {
                    std::lock_guard<std::mutex> lock(mutex);
                    folders.erase(ev->wd);
                    continue;
                }
                any = true;
                if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
                    std::string parent;
                    {
                        // The lock ends before AddTree, which takes the same non-recursive mutex
                        // and would deadlock.
                        std::lock_guard<std::mutex> lock(mutex);
                        auto it = folders.find(ev->wd);
                        if (it != folders.end())
                            parent = it->second;
                    }
                    if (!parent.empty())
                        AddTree(parent + (parent.back() == '/' ? "" : "/") + ev->name);
                }
            }
        }
    }

    void Run()
    {
        using Clock = std::chrono::steady_clock;
        bool pending = false;
        Clock::time_point due{};
        for (;;) {
            int timeout = -1;
            if (pending) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
                timeout = left > 0 ? int(left) : 0;
            }
            pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
            const int r = poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            // Draining comes before the pending test, because unread events would make every poll
            // return at once. Only the first change sets the due time: with a latency of 1000 ms,
            // changes at 0, 300 and 900 give one call at about 1000.
            if (r > 0 && fds[1].revents && DrainEvents() && !pending) {
                pending = true;
                due = Clock::now() + std::chrono::milliseconds(latencyMs);
            }
            if (pending && Clock::now() >= due) {
                pending = false;
                // Runs on the watch thread without the mutex held. The callback must not call Stop
                // or Start, which would join the thread it runs on.
                if (changed)
                    changed();
            }
        }
    }
};

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch()
{
    Stop();
}

// Any earlier watch ends first, even if the new one then fails.
bool FolderWatch::Start(const std::string& folder, int latencyMs, Callback changed)
{
    Stop();
    struct stat st{};
    if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    auto s = std::make_unique<State>();
    // Non-blocking, so that DrainEvents ends when the queue is empty instead of hanging in read.
    s->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->inotifyFd < 0 || s->stopFd < 0)
        return false;
    s->latencyMs = latencyMs < 0 ? 0 : latencyMs;
    s->changed = std::move(changed);
    s->AddTree(folder);
    // Empty only if the top folder itself couldn't be watched; failures further down are
    // tolerated. No lock is needed before the thread exists.
    if (s->folders.empty())
        return false;
    State* raw = s.get();
    try {
        s->thread = std::thread([raw] { raw->Run(); });
    } catch (...) {
        return false;
    }
    s->running = true;
    state = std::move(s);
    return true;
}

void FolderWatch::Stop()
{
    if (!state)
        return;
    const uint64_t one = 1;
    if (write(state->stopFd, &one, sizeof one) < 0) {
        // An eventfd only refuses a write at its maximum count: it is set.
    }
    if (state->thread.joinable())
        state->thread.join();
    state.reset();
}

bool FolderWatch::IsRunning() const
{
    return state && state->running;
}

size_t FolderWatch::WatchedFolders() const
{
    if (!state)
        return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->folders.size();
}

}  // namespace czplatform
