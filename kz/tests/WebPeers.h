// Test helpers for HTTP peers on 127.0.0.1: the scripted server of czpeer.py
// (stalls, cuts, drips, exact bytes, internet-radio bodies, optional TLS),
// its connection cutter, and nginx with a private
// configuration (plain and TLS ports, an access log that shows connection
// reuse and the SNI name).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kz/tests/PeerProcess.h"
#include "kz/tests/TestCA.h"

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// czpeer.py --script: table is the JSON text of the replies by path.
class ScriptPeer
{
public:
    bool Start(const std::string& table, const TestCA* tlsWith = nullptr)
    {
        ::mkdir((dir_.Path() + "/log").c_str(), 0700);
        std::ofstream(dir_.Path() + "/table.json") << table;
        std::vector<std::string> argv = {"/usr/bin/python3", CZ_SOURCE_DIR "/kz/tests/czpeer.py",
                                         "--script", dir_.Path() + "/table.json",
                                         "--log",    dir_.Path() + "/log"};
        if (tlsWith) {
            argv.insert(argv.end(), {"--tls", tlsWith->Cert("localhost"), tlsWith->Key("localhost")});
        }
        if (!proc_.Start(argv))
            return false;
        port_ = proc_.WaitReady();
        return port_ != 0;
    }
    int Port() const { return port_; }
    std::string Url(const std::string& path, bool https = false) const
    {
        return std::string(https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
    }
    // The recorded requests by connection and order ("c<connection>-<n>.req").
    std::vector<std::pair<std::string, std::string>> Requests() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        const std::string log = dir_.Path() + "/log";
        if (DIR* d = ::opendir(log.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0)
                    out.emplace_back(name, ReadWholeFile(log + "/" + name));
            }
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    TempDir dir_;
    PeerProcess proc_;
    int port_ = 0;
};

// czpeer.py --cutter: relays each connection to 127.0.0.1:target and resets
// it once cutBytes of the reply have passed.
class CutterPeer
{
public:
    bool Start(int target, int cutBytes)
    {
        if (!proc_.Start({"/usr/bin/python3", CZ_SOURCE_DIR "/kz/tests/czpeer.py", "--cutter",
                          std::to_string(target), "--cut-bytes", std::to_string(cutBytes)}))
            return false;
        port_ = proc_.WaitReady();
        return port_ != 0;
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    PeerProcess proc_;
    int port_ = 0;
};

// nginx in the foreground as one process, serving dir/www on a plain and a
// TLS port (the localhost leaf of the authority). Extra server-block lines
// come from the caller.
class NginxPeer
{
public:
    bool Start(const std::string& dir, const TestCA& ca, const std::string& locations)
    {
        dir_ = dir;
        ::mkdir(dir.c_str(), 0700);
        for (const char* sub : {"/www", "/tmp"})
            ::mkdir((dir + sub).c_str(), 0700);
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLocalPort();
            tlsPort_ = FreeLocalPort();
            std::ofstream(dir + "/nginx.conf")
                << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
                << "error_log " << dir << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                << "  log_format conn '$connection $connection_requests \"$request\" $status "
                   "\"$ssl_server_name\"';\n"
                << "  access_log " << dir << "/access.log conn;\n"
                << "  client_body_temp_path " << dir << "/tmp/body; proxy_temp_path " << dir << "/tmp/proxy;\n"
                << "  fastcgi_temp_path " << dir << "/tmp/fcgi; uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
                << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
                << "  default_type application/octet-stream;\n  absolute_redirect off;\n"
                << "  keepalive_timeout 30;\n  sendfile on;\n"
                << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    listen 127.0.0.1:" << tlsPort_
                << " ssl;\n    ssl_certificate " << ca.Cert("localhost") << ";\n    ssl_certificate_key "
                << ca.Key("localhost") << ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    root " << dir
                << "/www;\n"
                << locations << "\n  }\n}\n";
            if (!proc_.Start({"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-p", dir}))
                return false;
            if (proc_.WaitAccepting({port_, tlsPort_}))
                return true;
            proc_.Stop();
        }
        return false;
    }
    int Port() const { return port_; }
    int TlsPort() const { return tlsPort_; }
    std::string Www() const { return dir_ + "/www"; }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string TlsUrl(const std::string& path) const
    {
        return "https://localhost:" + std::to_string(tlsPort_) + path;
    }
    // The access log lines: "<connection> <request on it> "<request line>" <status> "<SNI>"".
    std::string AccessLog() const { return ReadWholeFile(dir_ + "/access.log"); }
    void Stop() { proc_.Stop(); }

private:
    std::string dir_;
    PeerProcess proc_;
    int port_ = 0;
    int tlsPort_ = 0;
};

// tinyproxy on a free port of 127.0.0.1, asking for Basic credentials when a
// user is given; CONNECT is allowed to every port.
class TinyProxy
{
public:
    bool Start(const std::string& user = std::string(), const std::string& password = std::string())
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLocalPort();
            std::ofstream conf(dir_.Path() + "/tinyproxy.conf");
            conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n"
                 << "LogLevel Critical\nLogFile \"" << dir_.Path() << "/log\"\n";
            if (!user.empty())
                conf << "BasicAuth " << user << " " << password << "\n";
            conf.close();
            if (!proc_.Start({"tinyproxy", "-d", "-c", dir_.Path() + "/tinyproxy.conf"}))
                return false;
            if (proc_.WaitAccepting({port_}))
                return true;
            proc_.Stop();
        }
        port_ = 0;
        return false;
    }
    int Port() const { return port_; }

private:
    TempDir dir_;
    PeerProcess proc_;
    int port_ = 0;
};
