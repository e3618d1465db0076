#include "discovery.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zandrel {

std::string local_ipv4() {
  namespace asio = boost::asio;
  asio::io_context ctx;
  asio::ip::udp::socket socket(ctx);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return "127.0.0.1";
  // Connecting a datagram socket sends nothing; it only makes the system choose the outgoing
  // route, and with it the local address. The address is a public one outside every private range.
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("198.51.100.1"), 80), ec);
  if (ec) return "127.0.0.1";
  auto local = socket.local_endpoint(ec);
  if (ec) return "127.0.0.1";
  return local.address().to_string();
}

std::string default_subnet() {
  const std::string address = local_ipv4();
  if (address.starts_with("127.")) return "127.0.0.0/30";
  boost::system::error_code ec;
  auto v4 = boost::asio::ip::make_address_v4(address, ec);
  if (ec) return "127.0.0.0/30";
  auto network = boost::asio::ip::address_v4(v4.to_uint() & 0xFFFFFF00u);
  return network.to_string() + "/24";
}

}  // namespace zandrel
