/*
 * Drives a simulated Spinnaker camera through its GenApi node map and checks the result on both
 * sides. A typed pointer writes or reads a node, and the test then looks at the node again, at the
 * state of the simulated camera behind it, or at its write log. Camera nodes give no access before
 * Init, so the tests call it before they expect such a node to work, and ErrorOf turns a thrown
 * exception into a code that can be compared. SpinnakerTestCamera supplies a fresh camera for each
 * test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/SpinnakerTestCamera.h"
#include "simcam/NodeStore.h"

using namespace Spinnaker;
using namespace Spinnaker::GenApi;
namespace f = simcam::feature;

namespace {

// A row of the write table. The callbacks take the untyped node and wrap it in the pointer class
// of its kind, so one loop can serve floats, integers, booleans and enumerations.
struct NodeWrite {
    const char* node;
    std::function<void(INode*)> write;
    std::function<bool(INode*)> readsBack;
    // Must match the log line in full: a boolean appears as 0 or 1, an enumeration as its number
    // followed by the entry's symbolic name.
    const char* logged;
};

} // namespace

using SpinnakerNodeMap = SpinnakerTestCamera;

TEST_F(SpinnakerNodeMap, WritesReachTheCameraAndItsWriteLog)
{
    const NodeWrite writes[] = {
        {f::ExposureTime, [](INode* n) { CFloatPtr(n)->SetValue(7050.0); },
         [](INode* n) { return CFloatPtr(n)->GetValue() == 7050.0; }, "SetNode ExposureTime 7050"},
        {f::Gain, [](INode* n) { CFloatPtr(n)->SetValue(2.5); },
         [](INode* n) { return CFloatPtr(n)->GetValue() == 2.5; }, "SetNode Gain 2.5"},
        {f::ExposureAuto, [](INode* n) { CEnumerationPtr(n)->SetIntValue(2); },
         [](INode* n) { return CEnumerationPtr(n)->GetCurrentEntry()->GetSymbolic() == "Continuous"; },
         "SetNode ExposureAuto 2 Continuous"},
        {f::GammaEnable, [](INode* n) { CBooleanPtr(n)->SetValue(false); },
         [](INode* n) { return !CBooleanPtr(n)->GetValue(); }, "SetNode GammaEnable 0"},
        {f::ThroughputLimit, [](INode* n) { CIntegerPtr(n)->SetValue(12500000); },
         [](INode* n) { return CIntegerPtr(n)->GetValue() == 12500000; }, "SetNode DeviceLinkThroughputLimit 12500000"},
        {f::HeartbeatTimeout, [](INode* n) { CIntegerPtr(n)->SetValue(60000); },
         [](INode* n) { return CIntegerPtr(n)->GetValue() == 60000; }, "SetNode GevHeartbeatTimeout 60000"},
        {f::HeartbeatDisable, [](INode* n) { CBooleanPtr(n)->SetValue(true); },
         [](INode* n) { return CBooleanPtr(n)->GetValue(); }, "SetNode GevGVCPHeartbeatDisable 1"},
        {f::PacketSize, [](INode* n) { CIntegerPtr(n)->SetValue(9000); },
         [](INode* n) { return CIntegerPtr(n)->GetValue() == 9000; }, "SetNode GevSCPSPacketSize 9000"},
        {f::AcquisitionMode, [](INode* n) { CEnumerationPtr(n)->SetIntValue(1); },
         [](INode* n) { return CEnumerationPtr(n)->GetIntValue() == 1; }, "SetNode AcquisitionMode 1 SingleFrame"},
    };
    camera->Init();
    for (const NodeWrite& write : writes) {
        SCOPED_TRACE(write.node);
        INode* node = Node(write.node);
        // Stops here on a missing node, since the lines below dereference it.
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetName(), write.node);
        EXPECT_EQ(node->GetAccessMode(), RW);
        write.write(node);
        EXPECT_TRUE(write.readsBack(node));
        // Logged searches the whole log, so this proves that the line exists but not its position
        // or how often it occurs.
        EXPECT_TRUE(Logged(write.logged));
    }
}

TEST_F(SpinnakerNodeMap, SelectedNodesKeepAValuePerSelectorEntry)
{
    camera->Init();
    CEnumerationPtr selector = Node(f::CounterSelector);
    // Both handles stay in use across selector changes; the selector decides which counter the
    // same duration node reaches.
    CIntegerPtr duration = Node(f::CounterDuration);
    selector->SetIntValue(0);
    duration->SetValue(100);
    selector->SetIntValue(1);
    duration->SetValue(65520);
    EXPECT_TRUE(Logged("SetNode CounterDuration[Counter0] 100"));
    EXPECT_TRUE(Logged("SetNode CounterDuration[Counter1] 65520"));
    EXPECT_EQ(duration->GetValue(), 65520);
    selector->SetIntValue(0);
    // 65520 was written last, yet Counter0 still gives its own 100.
    EXPECT_EQ(duration->GetValue(), 100);

    // The camera's own counting shows through the read-only value.
    simulated->Nodes().Put(f::CounterValue, std::int64_t{7});
    EXPECT_EQ(CIntegerPtr(Node(f::CounterValue))->GetValue(), 7);
    EXPECT_EQ(CIntegerPtr(Node(f::CounterValue))->GetAccessMode(), RO);
}

TEST_F(SpinnakerNodeMap, RegionFormatAndTriggerNodesChangeTheCamera)
{
    camera->Init();
    CIntegerPtr(Node(f::BinningHorizontal))->SetValue(2);
    // Binning by 2 halves the 64 columns to 32, and the region follows although Width was not
    // written.
    EXPECT_EQ(CIntegerPtr(Node(f::WidthMax))->GetValue(), 32);
    EXPECT_EQ(simulated->GetRegion().width, 32u);

    // Offsets come before sizes: an offset leaving no room for the width shrinks it.
    CIntegerPtr(Node(f::OffsetX))->SetValue(4);
    // With the offset at 4, 32 - 4 = 28 columns remain. That is also the node's new maximum, so 29
    // is refused rather than clamped.
    EXPECT_EQ(simulated->GetRegion().width, 28u);
    EXPECT_EQ(CIntegerPtr(Node(f::Width))->GetMax(), 28);
    EXPECT_EQ(ErrorOf([&] { CIntegerPtr(Node(f::Width))->SetValue(29); }), SPINNAKER_ERR_OUT_OF_RANGE);
    CIntegerPtr(Node(f::Width))->SetValue(16);
    EXPECT_EQ(simulated->GetRegion().offsetX, 4u);
    EXPECT_EQ(simulated->GetRegion().width, 16u);
    EXPECT_TRUE(Logged("SetImageFormat 4,0 16x48 8bit"));
    EXPECT_EQ(CIntegerPtr(Node(f::SensorWidth))->GetValue(), 64);

    CEnumerationPtr format = Node(f::PixelFormat);
    // Enumerations are written by number, so the entry is looked up by name first to get its
    // value.
    format->SetIntValue(CEnumEntryPtr(format->GetEntryByName("Mono12Packed"))->GetValue());
    EXPECT_EQ(simulated->GetPixelFormat(), simcam::PixelFormat::Mono12Packed);
    EXPECT_EQ(format->GetIntValue(), PixelFormat_Mono12Packed);

    CEnumerationPtr(Node(f::TriggerSource))->SetIntValue(3);
    CEnumerationPtr(Node(f::TriggerMode))->SetIntValue(1);
    simcam::TriggerState trigger;
    ASSERT_EQ(simulated->GetTrigger(trigger), simcam::Status::Ok);
    EXPECT_TRUE(trigger.on);
    EXPECT_EQ(trigger.source, 3u);
    EXPECT_TRUE(Logged("SetNode TriggerMode 1 On"));
}

TEST_F(SpinnakerNodeMap, AccessFollowsTheCameraState)
{
    // The transport layer's device information is readable before Init; camera nodes are not.
    INodeMap& device = camera->GetTLDeviceNodeMap();
    EXPECT_EQ(CStringPtr(device.GetNode(f::DeviceModelName))->GetValue(), "Simulated GigE Mono");
    EXPECT_EQ(CStringPtr(device.GetNode(f::DeviceSerialNumber))->GetValue(), std::to_string(kSerial));
    EXPECT_EQ(device.GetNode(f::DeviceSerialNumber)->GetAccessMode(), RO);
    EXPECT_EQ(ErrorOf([&] { CStringPtr(device.GetNode(f::DeviceModelName))->SetValue("x"); }), SPINNAKER_ERR_ACCESS);
    // Before Init the node already exists in the map but is not available, so a write ends in an
    // access error, not in that of a missing node.
    EXPECT_EQ(Node(f::Gain)->GetAccessMode(), NA);
    EXPECT_EQ(ErrorOf([&] { CFloatPtr(Node(f::Gain))->SetValue(1.0); }), SPINNAKER_ERR_ACCESS);

    camera->Init();
    EXPECT_EQ(Node(f::Width)->GetAccessMode(), RW);
    camera->BeginAcquisition();
    // Acquisition locks the image size while Gain stays writable; ending it unlocks the size
    // again.
    EXPECT_EQ(Node(f::Width)->GetAccessMode(), RO);
    EXPECT_EQ(ErrorOf([&] { CIntegerPtr(Node(f::Width))->SetValue(8); }), SPINNAKER_ERR_ACCESS);
    EXPECT_EQ(Node(f::Gain)->GetAccessMode(), RW);
    camera->EndAcquisition();
    EXPECT_EQ(Node(f::Width)->GetAccessMode(), RW);

    simulated->Nodes().SetAccess(f::GammaEnable, simcam::NodeAccess::ReadOnly);
    EXPECT_FALSE(IsWritable(Node(f::GammaEnable)));
    EXPECT_TRUE(IsReadable(Node(f::GammaEnable)));
}

TEST_F(SpinnakerNodeMap, MissingWrongKindAndFailingNodes)
{
    camera->Init();
    simulated->Nodes().Remove(f::AdcBitDepth);
    EXPECT_EQ(Node(f::AdcBitDepth), nullptr);
    // A typed pointer around a null node throws on use.
    EXPECT_EQ(ErrorOf([&] { CEnumerationPtr(Node(f::AdcBitDepth))->GetIntValue(); }), SPINNAKER_ERR_INVALID_ADDRESS);
    EXPECT_EQ(Node("NoSuchNode"), nullptr);
    // Width is an integer node, so the float pointer comes out invalid and fails like a missing
    // node.
    EXPECT_FALSE(CFloatPtr(Node(f::Width)).IsValid());
    EXPECT_EQ(ErrorOf([&] { CFloatPtr(Node(f::Width))->GetValue(); }), SPINNAKER_ERR_INVALID_ADDRESS);
    EXPECT_EQ(ErrorOf([&] { CEnumerationPtr(Node(f::TriggerMode))->SetIntValue(5); }), SPINNAKER_ERR_OUT_OF_RANGE);

    // Empties the log so that the check below sees only the failing write.
    simulated->ClearWriteLog();
    simulated->FailNext(simcam::Operation::SetFeature);
    EXPECT_EQ(ErrorOf([&] { CFloatPtr(Node(f::Gain))->SetValue(3.0); }), SPINNAKER_ERR_IO);
    EXPECT_TRUE(simulated->WriteLog().empty());
    EXPECT_EQ(CFloatPtr(Node(f::Gain))->GetValue(), 0.0);

    simcam::Bus::Instance().Remove(kSerial);
    // After removal from the bus the node can still be looked up, but its access is gone.
    EXPECT_EQ(Node(f::Gain)->GetAccessMode(), NA);
    EXPECT_EQ(ErrorOf([&] { CFloatPtr(Node(f::Gain))->GetValue(); }), SPINNAKER_ERR_ACCESS);
}

TEST_F(SpinnakerNodeMap, EnumerationEntriesAndMaxima)
{
    camera->Init();
    CEnumerationPtr adc = Node(f::AdcBitDepth);
    CEnumEntryPtr bit12 = adc->GetEntryByName(f::AdcBitDepthBit12);
    ASSERT_TRUE(bit12.IsValid());
    EXPECT_EQ(bit12->GetAccessMode(), RO);
    adc->SetIntValue(bit12->GetValue());
    EXPECT_TRUE(Logged("SetNode AdcBitDepth 2 Bit12"));
    EXPECT_EQ(adc->GetEntryByName("Bit14"), nullptr);

    EXPECT_EQ(CIntegerPtr(Node(f::ThroughputLimit))->GetMax(), 125000000);
    // The limits live in the simulated node, so a new range shows at once in GetMax.
    simulated->Nodes().SetRange(f::ThroughputLimit, 1, 2e9);
    EXPECT_EQ(CIntegerPtr(Node(f::ThroughputLimit))->GetMax(), 2000000000);
    EXPECT_EQ(CFloatPtr(Node(f::ExposureTime))->GetMin(), 8.0);
    // The packet count belongs to the stream's own node map, so the camera's map does not have it.
    EXPECT_EQ(Node(f::StreamTotalPacketCount), nullptr);
    EXPECT_EQ(CIntegerPtr(camera->GetTLStreamNodeMap().GetNode(f::StreamTotalPacketCount))->GetValue(), 0);
}

class SpinnakerUsbCamera : public SpinnakerTestCamera {
    // SetUp calls this before the camera joins the bus, so the serial and the 64 x 48 sensor set
    // there stay and only the interface and formats differ.
    void AdjustSpec(simcam::CameraSpec& spec) override
    {
        spec.interfaceType = simcam::InterfaceType::Usb3;
        spec.pixelFormats = {simcam::PixelFormat::Mono8};
    }
};

TEST_F(SpinnakerUsbCamera, HasNoGigENodesAndOnlyItsOwnFormats)
{
    camera->Init();
    EXPECT_EQ(Node(f::HeartbeatTimeout), nullptr);
    EXPECT_EQ(Node(f::PacketSize), nullptr);
    CEnumerationPtr format = Node(f::PixelFormat);
    EXPECT_EQ(format->GetEntryByName("Mono16"), nullptr);
    // PixelFormat_Mono16 is a valid SDK constant, but this camera has no such entry, so the write
    // is out of range.
    EXPECT_EQ(ErrorOf([&] { format->SetIntValue(PixelFormat_Mono16); }), SPINNAKER_ERR_OUT_OF_RANGE);
}
