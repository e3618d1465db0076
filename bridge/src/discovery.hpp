#pragma once
// Finding candidate devices on this computer and its network.
#include <string>

namespace zandrel {

// This computer's IPv4 address on its default route; "127.0.0.1" when there is no route.
std::string local_ipv4();

// The local network to scan in prefix notation: the /24 around local_ipv4(), or "127.0.0.0/30"
// when the address is a loopback one.
std::string default_subnet();

}  // namespace zandrel
