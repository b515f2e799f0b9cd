// Links the stub and the client of Sensor.proto with the libraries of the embedded project.
#include "SensorClient.h"
#include "api/server/services/SensorServerRpc.h"

int main() {
    ZoApiRouter router(true);
    SensorServer stub(true);
    stub.Init(&router);
    SensorReading (SensorClient::*read)(SensorQuery const&, uint32_t,
                                        Tamrix::Api::RouterClientSendOptions const&) =
        &SensorClient::Read;
    return read != nullptr && SensorServer::FunctionTable().size() == 2 ? 0 : 1;
}
