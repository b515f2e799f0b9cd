// ExtMain: the life of a device program on the Linux host.
//
// The program's own main calls ExtMain with its ZoApp and returns the result:
//     int main(int argc, char** argv) { MyApp app; return ExtMain(&app, argc, argv); }
// ExtMain installs SIGTERM and SIGINT as stop signals, locks the process memory (when
// permitted), calibrates the framework clock (ZoDelay), runs the application through a ZoEntry
// until it stops or a stop signal arrives, and shuts down in order:
//   - Init returns false: nothing more is called;
//   - Process returns false: Exit is called once, right then;
//   - SIGTERM or SIGINT: the current step completes, then Exit is called once.
// It returns 0 in every case.
//
// Thread rules: call from the main thread, once at a time; the signal handlers only set a flag.
#pragma once

int ExtMain(void* app, int argc, char** argv);
