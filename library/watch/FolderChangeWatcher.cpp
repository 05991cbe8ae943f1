/*
 * The watch's callback sets a flag under the mutex and wakes waiters; TakeChanged and WaitChanged
 * answer from it, and only while a watch is running.
 */
#include "library/watch/FolderChangeWatcher.h"

#include <chrono>

#include "base/files/XPath.h"

FolderChangeWatcher::~FolderChangeWatcher()
{
    // The mutex and signal are destroyed before the watch, whose callback uses both.
    Stop();
}

bool FolderChangeWatcher::Start(const wchar_t* folder, bool changed)
{
    Stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before the watch starts, so a change reported during the start is not overwritten.
        flag = changed;
    }
    const bool started = watch.Start(PathUtf8(folder), kLatencyMs, [this] {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        signal.notify_all();
    });
    std::lock_guard<std::mutex> lock(mutex);
    watching = started;
    if (started)
        path = XStr(folder);
    return started;
}

void FolderChangeWatcher::Stop()
{
    watch.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    watching = false;
    flag = false;
    path.Empty();
}

bool FolderChangeWatcher::TakeChanged()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!watching)
        return false;
    const bool was = flag;
    flag = false;
    return was;
}

bool FolderChangeWatcher::WaitChanged(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A flag already set answers at once, without waiting.
    return signal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return watching && flag; });
}
