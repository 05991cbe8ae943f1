// The scripted Cadenzio server (czpeer.py) for tests that talk to it: it
// answers from a table, logs every request to a file, and the client settings
// point at it for as long as it runs.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kz/server/CZServer.h"
#include "kz/tests/PeerProcess.h"

namespace cztest {

// 127.0.0.1 to 127.0.0.20: the addresses of servers 1 to 20.
inline std::string AllCZServerAddresses()
{
    std::string all;
    for (int i = 1; i <= 20; ++i)
        all += (i > 1 ? "," : "") + std::string("127.0.0.") + std::to_string(i);
    return all;
}

class ScriptedCZServer
{
    // Taken before the constructor changes them, put back at the end.
    CZServerSettings saved = CZServerConfig();

public:
    TempDir dir;
    PeerProcess proc;
    int port = 0;

    explicit ScriptedCZServer(const std::string& table, const std::string& addresses = AllCZServerAddresses(),
                              const wchar_t* hostPattern = L"127.0.0.%d")
    {
        std::ofstream(dir.Path() + "/table.json") << table;
        ::mkdir((dir.Path() + "/log").c_str(), 0700);
        proc.Start({"/usr/bin/python3", CZ_SOURCE_DIR "/kz/tests/czpeer.py", "--addr", addresses, "--table",
                    dir.Path() + "/table.json", "--log", dir.Path() + "/log"});
        port = proc.WaitReady();
        CZServerSettings& cfg = CZServerConfig();
        cfg.HostPattern = hostPattern;
        cfg.Port = port;
        cfg.RetryPauseMs = 5;
        cfg.ReceiveTimeoutMs = 3000;
        cfg.SuggestionTimeoutMs = 3000;
    }
    ~ScriptedCZServer() { CZServerConfig() = saved; }
    ScriptedCZServer(const ScriptedCZServer&) = delete;
    ScriptedCZServer& operator=(const ScriptedCZServer&) = delete;

    // The logged requests in the order they came: the log file's name and
    // the whole request.
    std::vector<std::pair<std::string, std::string>> LoggedRequests() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + "/log")) {
            const std::string n = entry.path().filename().string();
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".req") == 0)
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string& n : names) {
            std::stringstream s;
            s << std::ifstream(dir.Path() + "/log/" + n, std::ios::binary).rdbuf();
            out.emplace_back(n, s.str());
        }
        return out;
    }

    // How many requests of the action the server has read so far.
    size_t CountRequests(const std::string& action) const
    {
        size_t n = 0;
        for (const auto& [name, bytes] : LoggedRequests())
            if (bytes.find("\r\nCZACTION:" + action + "\r\n") != std::string::npos)
                ++n;
        return n;
    }

    // The most requests the server held unanswered at one time.
    int MaxPending() const
    {
        std::ifstream in(dir.Path() + "/log/max-pending");
        int n = 0;
        in >> n;
        return n;
    }
};

} // namespace cztest
