// The hand-off address that signs a page in with a one-time ticket.
#pragma once

#include <string>
#include <string_view>

namespace brimo::tandem {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes "%XX"
// (upper-case hex).
std::string percent_encode(std::string_view text);

// The same-site path (with query and fragment) of an address: scheme and
// host dropped, leading slashes collapsed to one, "/" when nothing is left.
// Read as a browser reads it (tab, line feed and carriage return dropped, a
// "\" in the path a "/"), so every browser resolves it on the host it is
// sent from.
std::string next_path(std::string_view address);

// origin + "/api/sso/session?ticket=" + encoded ticket + "&next=" + encoded
// path. `origin` defaults to the compiled-in service origin.
std::string session_url(std::string_view ticket, std::string_view path);
std::string session_url(std::string_view origin, std::string_view ticket, std::string_view path);

}  // namespace brimo::tandem
