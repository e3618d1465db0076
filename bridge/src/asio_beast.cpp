// The single unit that compiles Asio and Beast (separate compilation keeps the other units light).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
