// Test helper: a throw-away certificate authority with server certificates
// (made by testca.sh with the openssl command), and `openssl s_server` on
// 127.0.0.1 serving one of them.
//
//   TestCA ca;                       // once per suite
//   ASSERT_TRUE(ca.Make(dir));       // ca.pem and the leaves in dir
//   TlsPeer peer;
//   ASSERT_TRUE(peer.Start(ca, "localhost", {"-www", "-tls1_3"}));
//   ... connect to 127.0.0.1:peer.Port(), trusting ca.CAFile() ...
//
// Leaves: "localhost" (DNS:localhost, IP:127.0.0.1, IP:::1), "wrongname"
// (DNS:wrong.example), "expired" (localhost names, January 2020),
// "selfsigned" (localhost names, not signed by the authority) and "cnonly"
// (CN=localhost in the subject, no subject-alternative names).
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "kz/tests/PeerProcess.h"

class TestCA
{
public:
    // Makes the authority and the leaves in dir (created when missing).
    bool Make(const std::string& dir)
    {
        dir_ = dir;
        const std::string cmd = "sh '" CZ_SOURCE_DIR "/kz/tests/testca.sh' '" + dir + "'";
        return std::system(cmd.c_str()) == 0;
    }
    const std::string& Dir() const { return dir_; }
    std::string CAFile() const { return dir_ + "/ca.pem"; }
    std::string Cert(const std::string& leaf) const { return dir_ + "/" + leaf + ".pem"; }
    std::string Key(const std::string& leaf) const { return dir_ + "/" + leaf + ".key"; }

private:
    std::string dir_;
};

// A suite's scratch folder with an authority in its "ca" subfolder that the
// TLS layer trusts: SSL_CERT_FILE is read at the first handshake of the
// process, so make it in SetUpTestSuite. The folder goes with the object.
class TrustedTestCA : public TestCA
{
public:
    bool MakeTrusted()
    {
        if (root_.Path().empty() || !Make(root_.Path() + "/ca"))
            return false;
        ::setenv("SSL_CERT_FILE", CAFile().c_str(), 1);
        return true;
    }
    const std::string& Root() const { return root_.Path(); }

private:
    TempDir root_;
};

// `openssl s_server` on a free port of 127.0.0.1 with a leaf of the authority.
// Without further options it completes handshakes and then stays silent
// (what it would send comes from its standard input, which stays empty);
// "-www" answers "GET /" with a status page, "-rev" sends each line back
// reversed, "-tls1_2" / "-tls1_3" fix the version, and "-servername NAME
// -cert2 C -key2 K" serves C to clients whose SNI is NAME.
class TlsPeer
{
public:
    bool Start(const TestCA& ca, const std::string& leaf, const std::vector<std::string>& extra = {})
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Stop();
            port_ = FreeLocalPort();
            std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept",
                                             "127.0.0.1:" + std::to_string(port_), "-cert",
                                             ca.Cert(leaf), "-key", ca.Key(leaf)};
            argv.insert(argv.end(), extra.begin(), extra.end());
            if (!proc_.Start(argv))
                return false;
            if (proc_.WaitAccepting({port_}))
                return true;
        }
        Stop();
        port_ = 0;
        return false;
    }
    void Stop() { proc_.Stop(); }
    int Port() const { return port_; }
    PeerProcess& Process() { return proc_; }

private:
    PeerProcess proc_;
    int port_ = 0;
};
