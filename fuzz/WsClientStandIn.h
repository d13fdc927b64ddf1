#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/WebSocketConnection.h"

// The client WebSocket without a socket, for the fuzz build (clang 14 cannot compile the Beast
// coroutines of WebSocketConnection.cpp). Each open() registers the connection here; the fuzz
// target then plays the server: it delivers the open, text frames and the close on its own
// thread, never inside a call of the owner, as the real io thread would.
namespace quendix::fuzz::ws {

struct Connection;

// Every connection opened since the last reset(), oldest first; those whose owner let go are
// still listed (their callbacks are empty then).
std::vector<std::shared_ptr<Connection>> opened();
void reset();

// What the owner did with a connection.
bool isOpen(const Connection& connection);
bool closeRequested(const Connection& connection);
const std::vector<std::string>& sent(const Connection& connection);

// The server's side. deliverOpen once; deliverClose ends it (onError first when `error` is not
// empty), after which nothing more is delivered.
void deliverOpen(Connection& connection);
void deliverText(Connection& connection, const std::string& text);
void deliverClose(Connection& connection, const std::string& error = {});

}  // namespace quendix::fuzz::ws
