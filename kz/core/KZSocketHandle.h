// The socket record shared by the KZ network streams: the descriptor and the
// time-out every wait on the stream honours. The TCP stream adds the socket
// operations; the stream interfaces only need these two fields.
#pragma once

namespace KZ {

struct socketHandle {
    int descriptor = -1;  // -1 when no socket is open
    double timeout = -1.0; // seconds; below 0 = no limit
};

} // namespace KZ
