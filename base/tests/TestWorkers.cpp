// Worker types registered in the test executable, so that tests can start
// the executable itself as a worker ("--czworker <type> ...").
#include <dirent.h>
#include <string>
#include <sys/resource.h>

#include "base/process/Startup.h"
#include "base/process/XEvent.h"
#include "TestSupport.h"

namespace {

std::string Value(XListElementValue& args, const wchar_t* name)
{
    XStr v;
    args.GetValue(name, v, false);
    return v.UTF8();
}

std::string OpenDescriptors()
{
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return "?";
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::stoi(e->d_name) == own)
            continue;
        list += std::string(list.empty() ? "" : " ") + e->d_name;
    }
    closedir(d);
    return list;
}

// Writes every option it received, its open descriptors and whether the
// named event existed to the file "OutFile", then sets the event "Event".
class EchoWorker final : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return L"CZTestEcho"; }
    int Run(XListElementValue& args) override
    {
        std::string fds = OpenDescriptors();
        std::string report;
        XStr name, value;
        for (int i = 0; args.GetAt(i, name, value); ++i)
            report += std::string(name.UTF8()) + "=" + value.UTF8() + "\n";
        XStr eventName = XStr::FromUTF8(Value(args, L"Event").c_str());
        XEvent event(eventName.p);
        report += "fds:" + fds + "\n";
        report += std::string("existed:") + (event.ExistsBefore ? "1" : "0") + "\n";
        cztest::WriteFile(Value(args, L"OutFile"), report);
        event.Set();
        return 0;
    }
};

// Reports the open-file limits it runs with.
class LimitsWorker final : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return L"CZTestLimits"; }
    int Run(XListElementValue& args) override
    {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
        cztest::WriteFile(Value(args, L"OutFile"), text(lim.rlim_cur) + ":" + text(lim.rlim_max));
        return 0;
    }
};

// Two types of one name: the one registered last must win.
class OlderTwin final : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return L"CZTestTwin"; }
    int Run(XListElementValue&) override { return 1; }
};
class NewerTwin final : public CZWorkerProcess {
public:
    const wchar_t* GetName() override { return L"CZTestTwin"; }
    int Run(XListElementValue&) override { return 2; }
};

EchoWorker g_echo;
LimitsWorker g_limits;
OlderTwin g_olderTwin;
NewerTwin g_newerTwin;

} // namespace
