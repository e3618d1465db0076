// A stand-in for the service in launcher tests. Listens on 127.0.0.1:$ZANDREL_BRIDGE_PORT and answers
// every request with {"version": "<FAKE_BRIDGE_VERSION or 0.7.4>"}; runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "request_head.hpp"

int main() {
  const char* portText = std::getenv("ZANDREL_BRIDGE_PORT");
  const char* versionText = std::getenv("FAKE_BRIDGE_VERSION");
  // Without the variable the port is 8765; atoi reads text that is not a number as 0.
  const int port = portText != nullptr ? std::atoi(portText) : 8765;
  const std::string version = versionText != nullptr ? versionText : "0.7.4";

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("fake service: bind");
    return 1;
  }
  std::printf("fake service on 127.0.0.1:%d answering %s\n", port, version.c_str());
  // Flushed so that a test reading this output sees the line while the process keeps running.
  std::fflush(stdout);
  const std::string body = "{\"version\": \"" + version + "\"}";
  // Built once, with Content-Length and Connection: close, so every client gets the same complete
  // answer.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  while (true) {
    // Serves one connection at a time: it reads the request head, ignores it, answers and closes;
    // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE.
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    (void)readRequestHead(client);
    (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}
