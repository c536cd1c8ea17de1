#include "SimSensorScanner.h"

#include <functional>
#include <iostream>

namespace e2e {
namespace {

// What the caller saw of a fault: the result, the scanner's error text and how long it took.
void Report(const std::string& fault, int result, const std::vector<std::string>& errors, long long milliseconds)
{
    std::cout << "fault " << fault << ": result " << result << " after " << milliseconds << " ms; "
              << (errors.empty() ? std::string("no error text") : errors.back()) << std::endl;
}

using FaultTest = SimSensorScannerTest;

// A fault the library missed would cost the whole wait for a frame (10 s) or for a reply (10.5 s);
// a fault it saw ends sooner however busy the machine is.
constexpr long long kMissedFaultMs = 10000;

class ExitMidStackTest : public SimSensorScannerTest, public ::testing::WithParamInterface<SensorSpec> {};

// simsensor ends while the scanner waits for a stack: the trigger fails at once, the scanner sees
// the sensor gone, and once simsensor is back a new connect scans again.
TEST_P(ExitMidStackTest, TriggerFailsInTimeAndAReconnectAfterTheRestartWorks)
{
    const SensorSpec sensor = GetParam();
    const sim::RenderedStack truth = sensor.Truth();
    StartSimSensor({sensor}, {"--fault", std::to_string(sensor.serial) + ":exit-mid-stack:5"});
    void* handle = Connect(sensor);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(LoadDatabase(handle, sensor), 0);

    const auto start = std::chrono::steady_clock::now();
    const int result = TriggerStack(handle);
    const long long took = MillisecondsSince(start);
    Report("exit-mid-stack", result, LogLines("errorHandler"), took);
    EXPECT_EQ(result, -1000); // the trigger's grab ended with an exception
    EXPECT_LT(took, kMissedFaultMs);
    EXPECT_EQ(simsensor->Wait(5s), 3);

    int status = 1;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while ((status & 1) != 0 && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
    EXPECT_EQ(status & 1, 0) << "the scanner still reports the sensor connected";
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetTriggerSoftware"), -4);
    Disconnect(handle);

    StartSimSensor({sensor});
    handle = Connect(sensor);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(LoadDatabase(handle, sensor), 0);
    ASSERT_EQ(TriggerStack(handle), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectPointCloudOnTruth(handle, truth));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ExitMidStackTest, ::testing::Values(kSpinnaker, kFlyCapture), [](const auto& info) {
    return info.param.kind == SensorSpec::Kind::Spinnaker ? "Spinnaker" : "FlyCapture";
});

// A fault of the sensor, what the scanner answers to the operation it hits, and an operation that
// works afterwards.
struct FaultCase {
    std::string name;
    SensorSpec sensor;
    std::vector<std::string> faults; // control commands after "fault <serial> "
    std::function<int(FaultTest&, void*)> operation;
    int expected;
    std::function<void(FaultTest&, void*&)> afterwards;
};

int ReadFpgaVersion(FaultTest&, void* handle)
{
    int result = 0;
    FaultTest::Read(handle, "GetFirmwareVersionFPGA", &result);
    return result;
}

// A reply that failed closes the board connection: the next query fails too, and after a new
// connect the board answers again, each query with its own answer.
void QueriesAnswerAfterAReconnect(FaultTest& test, void*& handle)
{
    // The link is down: the sensor is not connected.
    int result = 0;
    EXPECT_EQ(FaultTest::Read(handle, "GetFirmwareVersionUB", &result), "");
    EXPECT_EQ(result, -4);
    test.Disconnect(handle);
    handle = test.Connect(kSpinnaker);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(test.LoadDatabase(handle, kSpinnaker), 0);
    EXPECT_EQ(FaultTest::Read(handle, "GetFirmwareVersionUB", &result), "0.9.1");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(FaultTest::Read(handle, "GetFirmwareVersionFPGA", &result), "2.0.7");
}

int LoadDatabaseOf(FaultTest& test, void* handle)
{
    return test.LoadDatabase(handle, kSpinnaker);
}

// The camera left with its connection: a new connect finds it again and it triggers.
void ReconnectTriggers(FaultTest& test, void*& handle, const SensorSpec& sensor)
{
    test.Disconnect(handle);
    handle = test.Connect(sensor);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(test.LoadDatabase(handle, sensor), 0);
    EXPECT_EQ(FaultTest::TriggerStack(handle), 0);
}

int TriggerStackOf(FaultTest&, void* handle)
{
    return FaultTest::TriggerStack(handle);
}

// The register board took the commands all the same: the next trigger gives a stack.
void TriggersAgain(FaultTest&, void*& handle)
{
    EXPECT_EQ(Mirelta3D_WriteData(handle, "SetTriggerSoftware"), 0);
    int status = 0;
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
    EXPECT_EQ(status & 1, 1);
}

const FaultCase kFaultCases[] = {
    // The register board's acknowledges come late, within the link's wait: only slower.
    {"late-reply", kFlyCapture, {"late-delay 300", "late-reply"}, TriggerStackOf, 0, TriggersAgain},
    // Bytes of no command arrive from the register board between two commands.
    {"garbage", kFlyCapture, {"garbage"}, TriggerStackOf, 0, TriggersAgain},
    {"late-reply",
     kSpinnaker,
     {"late-delay 1500", "late-reply GetFirmwareVersionFPGA"},
     ReadFpgaVersion,
     -4, // the reply came after the link's wait, which closed the link
     QueriesAnswerAfterAReconnect},
    // The garbage stands in for the reply, and the status line that should follow never comes.
    {"garbage", kSpinnaker, {"garbage GetFirmwareVersionFPGA"}, ReadFpgaVersion, -4, QueriesAnswerAfterAReconnect},
    {"close-mid-transfer",
     kSpinnaker,
     {"close-mid-transfer SdbDownload"},
     LoadDatabaseOf,
     -105,
     QueriesAnswerAfterAReconnect},
    {"close-mid-frame",
     kSpinnaker,
     {"close-mid-frame"},
     TriggerStackOf,
     -1000,
     [](FaultTest& test, void*& h) { ReconnectTriggers(test, h, kSpinnaker); }},
    {"close-mid-frame",
     kFlyCapture,
     {"close-mid-frame"},
     TriggerStackOf,
     -1000,
     [](FaultTest& test, void*& h) { ReconnectTriggers(test, h, kFlyCapture); }},
};

class SensorFaultTest : public FaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SensorFaultTest, GivesAClearErrorInTimeAndTheLibraryStaysUsable)
{
    const FaultCase& fault = GetParam();
    StartSimSensor({fault.sensor});
    void* handle = Connect(fault.sensor);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(LoadDatabase(handle, fault.sensor), 0);
    for (const auto& command : fault.faults)
        simsensor->Command("fault " + std::to_string(fault.sensor.serial) + " " + command);

    const auto start = std::chrono::steady_clock::now();
    const int result = fault.operation(*this, handle);
    const long long took = MillisecondsSince(start);
    Report(fault.name + (fault.sensor.kind == SensorSpec::Kind::Spinnaker ? " (network board)" : " (register board)"),
           result, LogLines("errorHandler"), took);
    EXPECT_EQ(result, fault.expected);
    EXPECT_LT(took, kMissedFaultMs);
    fault.afterwards(*this, handle);
}

INSTANTIATE_TEST_SUITE_P(Faults, SensorFaultTest, ::testing::ValuesIn(kFaultCases), [](const auto& info) {
    std::string name =
        info.param.name + (info.param.sensor.kind == SensorSpec::Kind::Spinnaker ? "_Spinnaker" : "_FlyCapture");
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

} // namespace
} // namespace e2e
