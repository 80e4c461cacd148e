#pragma once

// What a host writes to reach a peer `vendamo-cli sim` serves: for each peer, the C++ statements that
// set every field of every settings object its address feeds, and the authorities to trust, ready to
// paste before Vendamo::initwithDelegate.

#include <string>
#include <vector>

namespace vendamo::cli {

struct PeerSettings {
    std::string peer;                     // as `sim` names it: "maker", "draviton-server", ...
    std::vector<std::string> statements;  // one statement (or a comment) a line
};

// For a served peer at `url` (the address `sim` announces for it), the authorities in `caFile` and the
// peers' folder `folder` (where public.pem lies). Nothing for a name that is no served peer.
PeerSettings peerSettings(const std::string& peer, const std::string& url, const std::string& caFile,
                          const std::string& folder);

// A text as a C++ string literal.
std::string cppLiteral(const std::string& text);

}  // namespace vendamo::cli
