#pragma once
// The loopback video relay fake in a process of its own (child_server.h).
#include <optional>
#include <string>

#include "child_server.h"
#include "fakes/video_relay_fake.h"

namespace kestrune::bench {

using RelayProcess = ServerProcess;

// `script` prepares the relay and returns the address to hand back; nullopt
// when the child could not start.
template <class Script>
std::optional<RelayProcess> start_relay_process(Script script) {
  return start_server_process<kestrune::testing::VideoRelayFake>([&](kestrune::testing::VideoRelayFake& relay) {
    relay.relay().set_recording(false);
    return script(relay);
  });
}

}  // namespace kestrune::bench
