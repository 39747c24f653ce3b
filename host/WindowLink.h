// The host's way to the one window of the user: its local socket (the one app/SingleWindow
// listens on), and starting the window when none answers there.
#pragma once

#include <string>

namespace window_link {

// $XDG_RUNTIME_DIR/tessel-window, or where Qt puts a runtime folder without it.
std::string socket_path();

// Sends request and reads the window's one-line answer (without its newline) within
// answer_ms. False, with why, when no window answers on the socket.
bool ask(const std::string &request, int answer_ms, std::string &answer, std::string &why);

// Starts the window program (`tessel` beside this program, else on PATH), detached from the
// browser's pipes, and waits up to wait_ms for it to answer on the socket. False, with why,
// when it cannot be started or does not come up.
bool start_window(int wait_ms, std::string &why);

}  // namespace window_link
