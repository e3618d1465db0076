#pragma once
// Reads an HTTP request's head (up to the empty line) from a connected socket, for the small
// status servers of the launcher tests.
#include <sys/socket.h>

#include <string>

inline std::string readRequestHead(int client) {
  std::string request;
  char buffer[2048];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
    if (count <= 0) {
      break;
    }
    request.append(buffer, static_cast<std::size_t>(count));
  }
  return request;
}
