#pragma once
// A server on 127.0.0.1 that keeps the exact bytes of the request it gets and answers with a
// fixed response, then closes the connection: for checking what the client puts on the wire.

#include <string>

#include "scripted_server.hpp"

namespace ambrel::wp::testing {

class RawServer {
public:
    explicit RawServer(std::string answer)
        : server_([answer = std::move(answer)](const SeenRequest&) {
              return ScriptedReply{answer, ScriptedReply::Then::close};
          })
    {
    }

    std::string url() const { return server_.url(); }

    // The first request's head (up to and with the blank line) and its body; complete once
    // the client's call has returned.
    std::string head() const { return first().head; }
    std::string body() const { return first().body; }

private:
    SeenRequest first() const
    {
        auto seen = server_.requests();
        return seen.empty() ? SeenRequest{} : seen.front();
    }

    ScriptedServer server_;
};

} // namespace ambrel::wp::testing
