// Shows what the framework offers so far.
#include "zaos/log/ZoTracer.h"

ZoTracer Tracer;

int main() {
    Tracer.SetChannelsActive(1);
    Tracer.TraceOut(0, "zaos framework: tracer ready");
    return 0;
}
