#pragma once
// Addresses as the launcher shows them: a password written into an address
// ("https://user:password@host/...") never reaches the screen.
//
// How an address is read, as Git and libcurl read it:
// - the authority follows "scheme://" (an address without a scheme starts
//   with it) and ends at the first '/', '?' or '#';
// - the user information is the authority up to its last '@' (so an
//   unencoded '@' in a password stays inside the password);
// - the password is the user information after its first ':', the user
//   information read decoded: an encoded ':' ("%3A") separates too, as Git
//   records the whole of it in the clone's origin either way; the host part
//   (an IPv6 literal, a port) never holds one.

#include <string>
#include <string_view>

// The scheme of `address` in lower case ("https" for "HTTPS://host"), as
// schemes compare without regard to case; "" when it starts with none (a
// letter, then letters, digits, '+', '-' or '.', then "://").
std::string address_scheme(std::string_view address);

// The host of the address's authority with its port, as written and without
// the user information ("Git.Example:8443" for "https://u@Git.Example:8443/x"):
// the host Git names in its credential request. "" without a scheme.
std::string address_host(std::string_view address);

// The address as Git tells remotes apart, for comparing two of them: the user
// information left out, the host in lower case, a port that is the scheme's
// own (443 for https, 80 for http) left out. The scheme and the path stay as
// written: Git finds no transport for "HTTPS://", and paths differ by case.
// An address without a scheme (a path, "host:path") stays as it stands.
std::string address_for_comparing(std::string_view address);

// The server of an address, as address_for_comparing() writes it: the host in
// lower case, with a port unless it is the scheme's own ("git.example:8443").
std::string address_server(std::string_view address);

// True when the address's authority holds a password that is not empty.
bool address_has_password(std::string_view address);

// The address with its password written as "***" (the user name and the rest
// kept as they stand); the address unchanged when it holds no password.
std::string redact_address(std::string_view address);

// The address without its user information ("https://host/x" for
// "https://user:pw@host/x"), the rest as written; an address without a
// scheme stays as it stands (a path, or "git@host:path", which holds no password).
std::string address_without_user_info(std::string_view address);

// `text` with every "scheme://..." address in it redacted as above. In free
// text an address also ends at white space, a quote or an angle bracket.
std::string redact_addresses(std::string_view text);
