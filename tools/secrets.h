#ifndef VANDREL_TOOLS_SECRETS_H
#define VANDREL_TOOLS_SECRETS_H

// What the client shows of the secrets a torrent may carry: a private
// tracker's passkey sits in its announce URL, in the query or as user
// information before the host.

#include <string>

namespace vandrel_cli {

// What stands for a masked part: "…".
inline const std::string mask_mark = "\u2026";

// The URL with its query masked as "?…" and the user information before
// its host as "…@"; the rest, which says which tracker it is, stays.
std::string mask_url(const std::string& url);

}  // namespace vandrel_cli

#endif
