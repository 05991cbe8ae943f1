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

// A file readable by the unprivileged users that apache2 and squid switch to
// when started as root.
inline void WriteSharedFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The MD5 hex digest of a text, through the md5sum tool (for password files).
inline std::string Md5HexOf(const std::string& text)
{
    TempDir d;
    WriteSharedFile(d.Path() + "/in", text);
    const std::string cmd = "md5sum < '" + d.Path() + "/in' > '" + d.Path() + "/out'";
    if (std::system(cmd.c_str()) != 0)
        return std::string();
    return ReadWholeFile(d.Path() + "/out").substr(0, 32);
}

// apache2 in the foreground with a private configuration: /basic asks for
// AuthType Basic, /digest for AuthType Digest with qop=auth, both in the realm
// "Private" for one user; every other path is served from Www().
class ApachePeer
{
public:
    bool Start(const std::string& user, const std::string& password)
    {
        const std::string dir = dir_.Path();
        ::chmod(dir.c_str(), 0755);
        for (const char* sub : {"/www", "/www/basic", "/www/digest"})
            ::mkdir((dir + sub).c_str(), 0755);
        const std::string basic = "echo '" + password + "' | htpasswd -i -c '" + dir + "/basic.pw' '" + user +
                                  "' >/dev/null 2>&1";
        if (std::system(basic.c_str()) != 0)
            return false;
        ::chmod((dir + "/basic.pw").c_str(), 0644);
        WriteSharedFile(dir + "/digest.pw", user + ":Private:" + Md5HexOf(user + ":Private:" + password) + "\n");
        const char* modules[][2] = {{"mpm_event", "mpm_event"}, {"authz_core", "authz_core"},
                                    {"authz_user", "authz_user"}, {"authn_core", "authn_core"},
                                    {"authn_file", "authn_file"}, {"auth_basic", "auth_basic"},
                                    {"auth_digest", "auth_digest"}, {"alias", "alias"}};
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLocalPort();
            std::ostringstream c;
            c << "ServerRoot " << dir << "\nListen 127.0.0.1:" << port_ << "\n";
            for (const auto& m : modules)
                c << "LoadModule " << m[0] << "_module /usr/lib/apache2/modules/mod_" << m[1] << ".so\n";
            if (::geteuid() == 0)
                c << "User www-data\nGroup www-data\n";
            c << "PidFile " << dir << "/httpd.pid\nErrorLog " << dir << "/error.log\nMutex file:" << dir
              << " default\nServerName localhost\nDocumentRoot " << dir << "/www\n"
              << "Redirect 302 /to-digest /digest/f.txt\n";
            for (const char* type : {"Basic", "Digest"}) {
                const std::string lower = type[0] == 'B' ? "basic" : "digest";
                c << "<Location /" << lower << ">\n  AuthType " << type << "\n  AuthName \"Private\"\n  Auth"
                  << (type[0] == 'B' ? "Basic" : "Digest") << "Provider file\n  AuthUserFile " << dir << "/"
                  << lower << ".pw\n"
                  << (type[0] == 'D' ? "  AuthDigestQop auth\n" : "") << "  Require valid-user\n</Location>\n";
            }
            WriteSharedFile(dir + "/httpd.conf", c.str());
            if (!proc_.Start({"/usr/sbin/apache2", "-f", dir + "/httpd.conf", "-DFOREGROUND"}))
                return false;
            if (proc_.WaitAccepting({port_}))
                return true;
            proc_.Stop();
        }
        return false;
    }
    std::string Www() const { return dir_.Path() + "/www"; }
    std::string Url(const std::string& userInfo, const std::string& path) const
    {
        return "http://" + (userInfo.empty() ? std::string() : userInfo + "@") + "127.0.0.1:" +
               std::to_string(port_) + path;
    }
    std::string ErrorLog() const { return ReadWholeFile(dir_.Path() + "/error.log"); }

private:
    TempDir dir_;
    PeerProcess proc_;
    int port_ = 0;
};

// squid as a forward proxy that asks for Basic or Digest ("basic" or
// "digest") credentials of one user in the realm "Proxy". A Digest nonce
// lives nonceSeconds; CONNECT is allowed to every port.
class SquidPeer
{
public:
    bool Start(const std::string& scheme, const std::string& user, const std::string& password,
               int nonceSeconds = 60)
    {
        const std::string dir = dir_.Path();
        ::chmod(dir.c_str(), 0755);
        std::ostringstream c;
        if (scheme == "basic") {
            const std::string cmd = "echo '" + password + "' | htpasswd -i -c '" + dir + "/users' '" + user +
                                    "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0)
                return false;
            ::chmod((dir + "/users").c_str(), 0644);
            c << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir << "/users\n"
              << "auth_param basic children 2 startup=1\nauth_param basic realm Proxy\n";
        } else {
            WriteSharedFile(dir + "/users", user + ":Proxy:" + Md5HexOf(user + ":Proxy:" + password) + "\n");
            c << "auth_param digest program /usr/lib/squid/digest_file_auth -c " << dir << "/users\n"
              << "auth_param digest children 2 startup=1\nauth_param digest realm Proxy\n"
              << "auth_param digest nonce_max_duration " << nonceSeconds << " seconds\n";
        }
        // The test servers listen on 127.0.0.1 only, and squid takes just one
        // address of a name from the hosts file: where /etc/hosts also gives
        // "localhost" as ::1 (a stock Debian machine) it would go there.
        WriteSharedFile(dir + "/hosts", "127.0.0.1 localhost\n");
        WriteSharedFile(dir + "/cache.log", "", 0666);
        WriteSharedFile(dir + "/access.log", "", 0666);
        const std::string auth = c.str();
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLocalPort();
            std::ostringstream conf;
            conf << "http_port 127.0.0.1:" << port_ << "\npid_filename none\ncache deny all\ncache_mem 8 MB\n"
                 << "access_log stdio:" << dir << "/access.log squid\ncache_store_log none\ncache_log " << dir << "/cache.log\ncoredump_dir " << dir
                 << "\nshutdown_lifetime 0 seconds\npinger_enable off\nhosts_file " << dir << "/hosts\n"
                 << auth << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
            WriteSharedFile(dir + "/squid.conf", conf.str());
            // squid names its shared-memory segments after its service name:
            // one of our own keeps them apart from any other squid on the
            // machine, a system service's or another test's.
            if (!proc_.Start({"/usr/sbin/squid", "-N", "-n", ServiceName(), "-f", dir + "/squid.conf"}))
                return false;
            if (proc_.WaitAccepting({port_}))
                return true;
            proc_.Stop();
        }
        return false;
    }
    int Port() const { return port_; }
    std::string CacheLog() const { return ReadWholeFile(dir_.Path() + "/cache.log"); }
    // One line per request in squid's native format ("... TCP_DENIED/407 ...").
    std::string AccessLog() const { return ReadWholeFile(dir_.Path() + "/access.log"); }

private:
    // Letters and digits only, as squid takes them: process and instance.
    static std::string ServiceName()
    {
        static int instances = 0;
        return "czsquid" + std::to_string(::getpid()) + "x" + std::to_string(++instances);
    }

    TempDir dir_;
    PeerProcess proc_;
    int port_ = 0;
};
