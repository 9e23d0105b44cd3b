#pragma once

// A request to end the program from outside (SIGTERM, SIGINT, SIGHUP) quits the application's event loop, so
// the program ends the way it does when its window is closed. A signal the process was started ignoring (as
// `nohup` leaves SIGHUP) stays ignored. The handler is used once: a second signal of the same kind ends the
// process at once, as it would without this.

namespace tarvo {

// Installs the handling; call once, after the application object is made and before its event loop runs.
void quitOnTerminationSignals();

}  // namespace tarvo
