/*
 * Flattens the C++ library into C functions that take opaque handles and mostly answer an int, -1
 * for success. A typical export runs a lambda under the API lock, checks its pointers, turns
 * handles into shared pointers, calls the interface and registers the object that comes back; a
 * throw on the way becomes the returned code and the last-error text. Device handles are looked up
 * in Devices(), other handles in Objects(). Operations that may touch capture take the frame-fire
 * lock as well, before the API lock. The API lock is one per process, so the bodies of the exports
 * run one at a time.
 */
#include "Qor_c.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/filesystem.hpp>
#include <pugixml.hpp>

#include "core/ExceptionImpl.h"
#include "kernel/CApiBoundary.h"
#include "kernel/DeviceHandles.h"
#include "kernel/FListener.h"
#include "kernel/ListenerAttachments.h"
#include "kernel/ObjectRegistry.h"
#include "qor/IKernel.h"
#include "qor/ISensorDB.h"

using namespace qor::capi;

namespace {

// GetInfo: an unknown key or a buffer too small for the text and its terminating zero.
constexpr int INFO_REFUSED = -4;

// Callers compiled apart from the library rely on these offsets. The 8 bytes from data to
// dynamicRangeMin leave room for a 64-bit pointer, and a change of field order or width stops the
// build instead of shifting what a caller reads.
static_assert(sizeof(FrameParams) == 32 && offsetof(FrameParams, data) == 16 &&
                  offsetof(FrameParams, dynamicRangeMin) == 24,
              "FrameParams layout");
static_assert(sizeof(PointCloudParams) == 16, "PointCloudParams layout");
static_assert(sizeof(ImageStackParams) == 24, "ImageStackParams layout");

// Fails with 102 when the handle is unknown or names an object of another kind. The shared pointer
// it answers keeps the object alive while the caller works with it.
template <class T> std::shared_ptr<T> Find(void* handle)
{
    return Objects().Find<T>(handle);
}

// Registers an object the library returned and writes its handle.
template <class T> void Hand(void** out, const std::shared_ptr<T>& object)
{
    *out = Objects().Register(object);
}

// The kernel's factory operation through the object C API: the new object's handle to out.
template <class Make> int Create(void** out, Make make)
{
    // The handle is written as the very last step, so out keeps its old value when the kernel or
    // the registry throws.
    return Guarded([&] {
        Require(out);
        Hand(out, make(*qor::Kernel()));
    });
}

// Copies a text into a buffer of the C allocator, which the caller frees.
char* MallocCopy(const std::string& text)
{
    // One byte more than the length holds the terminating zero: "abc" takes 4 bytes.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy)
        throw qor::ExceptionImpl("Cannot allocate the value text");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void RequireRecordSize(const unsigned* size, int minimum)
{
    // A record exactly at the minimum passes: for a minimum of 16, a size of 15 fails and 16 goes
    // on. Fail gets no text here, so the last-error text stays that of an earlier failure.
    if (*size < static_cast<unsigned>(minimum))
        Fail(RECORD_TOO_SMALL);
}

// A sensor database load's answer: -1 when it loaded, else the loader's own code with its text.
int DatabaseLoadResult(int code)
{
    // The loader's success is 0 but the API's is -1, so the value is translated and not passed
    // through.
    if (code == 0)
        return SUCCESS;
    Fail(code, code == -105 ? "Cannot open the sensor database file"
                            : "Cannot read the sensor database file or its checksum does not match");
}

// "volume.xml" in the working directory: the cube's six limits replace the measuring range; a
// missing or unreadable limit is 0.0. A file that does not parse changes nothing.
void ReadVolumeFile(double* range)
{
    if (!boost::filesystem::exists("volume.xml"))
        return;
    pugi::xml_document document;
    if (!document.load_file("volume.xml"))
        return;
    // A document without a cube element is still accepted: pugixml answers an empty node, whose
    // texts are empty, and the whole range becomes zeros. A cube that holds only max_x with 120.5
    // gives 0, 120.5, 0, 0, 0, 0.
    const pugi::xml_node cube = document.child("cube");
    const char* names[6] = {"min_x", "max_x", "min_y", "max_y", "min_z", "max_z"};
    for (int i = 0; i < 6; ++i)
        range[i] = std::strtod(cube.child(names[i]).text().get(), nullptr);
}

// The getters of a cloud's frames.
template <class Get> int PointCloudFrame(void* cloud, void** out, Get get)
{
    // The frame gets a registry handle of its own, which the caller destroys apart from the
    // cloud's. An empty frame from the getter fails with 101 in the registry, and out is not
    // written.
    return Guarded([&] {
        Require(cloud, out);
        Hand(out, get(*Find<qor::IPointCloud>(cloud)));
    });
}

// The getters of a processor's images.
template <class Get> int ProcessorImage(void* processor, void** out, Get get)
{
    // Works like PointCloudFrame: an image the processor does not have, answered as an empty
    // pointer, becomes code 101.
    return Guarded([&] {
        Require(processor, out);
        Hand(out, get(*Find<qor::IPointCloudProcessor>(processor)));
    });
}

// Drops an object's handle. A listener is taken off its grabbers first; a continuous grabber,
// whose end stops capture, cannot go from inside one of its frame callbacks.
void ForgetObject(void* handle)
{
    // This reference outlives the Remove below. If it is the last one, the object's destructor
    // runs when this function returns, after the registry has finished with the entry but still
    // under the caller's locks.
    const auto object = Objects().Find<qor::Instance>(handle);
    if (std::dynamic_pointer_cast<qor::IContinuousFrameGrabber>(object))
        RefuseInFrameCallback("DestroyObject of a continuous grabber");
    // Detaching comes before Remove, while the listener is certainly alive. A grabber that held it
    // keeps it in its attachments, so a delivery already on its way still has an object to call.
    if (const auto listener = std::dynamic_pointer_cast<FListener>(object))
        Attachments().Detach(listener.get());
    Objects().Remove(handle);
}

std::shared_ptr<qor::IDevice> FindDevice(void* handle)
{
    return Devices().Find(handle);
}

// A device operation through a device handle, with the frame-fire lock: a device operation may
// stop capture, which waits for the camera's delivery thread and so for a running callback.
template <class Body, class... Pointers> int DeviceCall(void* device, Body body, const Pointers*... arguments)
{
    // The frame-fire lock is taken before the API lock, the order FListener uses too. Taking them
    // the other way round could leave two threads waiting for each other.
    return GuardedWithFrameFire([&] {
        Require(device, arguments...);
        // The temporary shared pointer lives until body returns, so the device stays alive for the
        // whole operation. A body without a result makes the call answer -1.
        return body(*FindDevice(device));
    });
}

// A grabber operation, with the frame-fire lock for the same reason as DeviceCall.
template <class Grabber, class Body> int GrabberCall(void* grabber, Body body)
{
    // No application callback runs while body does, except when the call itself comes from inside
    // one; that thread already holds the frame-fire lock and goes on without taking it again.
    return GuardedWithFrameFire([&] {
        Require(grabber);
        return body(*Find<Grabber>(grabber));
    });
}

// CaptureDevice of any grabber: the grabber is looked up first, then the device.
template <class Grabber> int CaptureDevice(void* grabber, void* device)
{
    return GuardedWithFrameFire([&] {
        Require(grabber, device);
        // With two bad handles the answer is therefore the grabber's 102, not the device's code.
        // The named pointer also holds the grabber while the device is looked up and captured.
        const auto object = Find<Grabber>(grabber);
        object->CaptureDevice(FindDevice(device));
    });
}

} // namespace

extern "C" {

const int FrameParams_MIN_SIZE = 28;
const int PointCloudParams_MIN_SIZE = 16;
const int ImageStackParams_MIN_SIZE = 20;

// Gives the caller a pointer into the library's own string, not a copy. It must be read or copied
// before another call records or clears an error. Reading it leaves the stored text as it is.
void GetLastErrorDesc(const char** text)
{
    if (!text)
        return;
    try {
        std::lock_guard<std::mutex> api(ApiMutex());
        *text = LastError().c_str();
    } catch (...) {
        // The lock could not be taken: text stays as it was.
    }
}

// The destroy functions named after a kind of object all end here, and none of them checks that
// the handle is of that kind. FListener also calls this after each callback; if the application
// has already destroyed the frame inside the callback, that second call only gets 102. Device
// handles are not in the registry and so answer 102 as well.
int DestroyObject(void* handle)
{
    return GuardedWithFrameFire([&] {
        Require(handle);
        ForgetObject(handle);
    });
}

int DestroyFrameListener(void* handle)
{
    return DestroyObject(handle);
}
int PointCloudDestroy(void* handle)
{
    return DestroyObject(handle);
}
int FrameDestroy(void* handle)
{
    return DestroyObject(handle);
}
int PointCloudProcessorDestroy(void* handle)
{
    return DestroyObject(handle);
}
int ImageStackDestroy(void* handle)
{
    return DestroyObject(handle);
}
int SingleFrameGrabberDestroy(void* handle)
{
    return DestroyObject(handle);
}
int ContinuousFrameGrabberDestroy(void* handle)
{
    return DestroyObject(handle);
}
int ImageStackGrabberDestroy(void* handle)
{
    return DestroyObject(handle);
}
int SettingsDestroy(void* handle)
{
    return DestroyObject(handle);
}

// Drops what the API holds and then the library's singletons. The order matters: listeners come
// off their grabbers while the grabbers still exist, the objects go next, and the kernel goes
// after the objects it made. Handles given out earlier are unknown afterwards.
int Terminate(void)
{
    return GuardedWithFrameFire([&] {
        // Refused because ending a continuous grabber stops its capture, which would wait for the
        // very callback that made this call.
        RefuseInFrameCallback("Terminate");
        // The listeners leave their grabbers here but stay alive in the attachments, so they
        // outlast the grabbers that are released below.
        Attachments().DetachAll();
        Devices().Clear();
        // Drops the registry's reference to each object; one that is still referenced elsewhere
        // lives on until that reference goes.
        Objects().Clear();
        LastError().clear();
        Attachments().DetachAll(); // releases the listeners of the grabbers that died
        qor::Terminate();
    });
}

// Like the other Create functions, this leaves one reference in the registry, so the object lives
// until its handle is destroyed or Terminate runs.
int CreateImageStack(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreateImageStack(); });
}

int CreatePointCloud(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreatePointCloud(); });
}

int CreateSensorSettings(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreateSensorSettings(); });
}

int CreatePointCloudProcessor(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreatePointCloudProcessor(); });
}

int CreateFrame(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreateFrame(); });
}

// Frames.

int FrameGetParams(void* frame, FrameParams* params, unsigned* size)
{
    return Guarded([&] {
        Require(frame, params, size);
        // The handle is resolved before the size is looked at, so an unknown frame answers 102
        // even when the record is too small as well.
        const auto object = Find<qor::IFrame>(frame);
        RequireRecordSize(size, FrameParams_MIN_SIZE);
        params->width = object->GetWidth();
        params->height = object->GetHeight();
        params->bitsPerPixel = object->GetBitsPerPixel();
        params->dataSize = object->GetDataSize();
        params->data = object->GetData();
        object->GetDynamicRange(params->dynamicRangeMin, params->dynamicRangeMax);
        *size = sizeof(FrameParams);
    });
}

int FrameSetDataBuffer(void* frame, const void* data, unsigned size)
{
    return Guarded([&] {
        Require(frame, data);
        // The interface takes a non-const pointer, so the const promised by the C signature has to
        // be cast away here.
        Find<qor::IFrame>(frame)->SetDataBuffer(const_cast<void*>(data), size);
    });
}

int FrameGetDataBufferCopy(void* frame, void* buffer)
{
    return Guarded([&] {
        Require(frame, buffer);
        // No buffer size is passed along, so nothing here can check it; the caller must bring
        // enough room for the frame's data.
        Find<qor::IFrame>(frame)->GetDataBufferCopy(buffer);
    });
}

int FrameSave(void* frame, const char* path)
{
    return Guarded([&] {
        Require(frame, path);
        Find<qor::IFrame>(frame)->Save(path);
    });
}

int FrameLoad(void* frame, const char* path)
{
    return Guarded([&] {
        Require(frame, path);
        Find<qor::IFrame>(frame)->Load(path);
    });
}

int FrameNormalize(void* frame)
{
    return Guarded([&] {
        Require(frame);
        Find<qor::IFrame>(frame)->Normalize();
    });
}

int FrameClone(void* frame, void** out)
{
    return Guarded([&] {
        Require(frame, out);
        // The clone is registered under its own address, so destroying the handle of either frame
        // leaves the other one registered.
        Hand(out, Find<qor::IFrame>(frame)->Clone());
    });
}

int FrameGet8Bit(void* frame, void** out)
{
    return Guarded([&] {
        Require(frame, out);
        Hand(out, Find<qor::IFrame>(frame)->Get8Bit());
    });
}

int FrameSubtract(void* frame, void* other, void** out)
{
    return Guarded([&] {
        Require(frame, other, out);
        // Both handles must name frames. If either does not, the call answers 102 and out stays as
        // it was.
        const auto object = Find<qor::IFrame>(frame);
        Hand(out, object->Subtract(Find<qor::IFrame>(other)));
    });
}

// Image stacks.

int ImageStackGetParams(void* stack, ImageStackParams* params, unsigned* size)
{
    return Guarded([&] {
        Require(stack, params, size);
        const auto object = Find<qor::IImageStack>(stack);
        RequireRecordSize(size, ImageStackParams_MIN_SIZE);
        params->width = object->Width();
        params->height = object->Height();
        params->bitsPerPixel = object->BPP();
        params->frames = object->Size();
        params->serial = object->Serial();
        // Callers may pass the shorter record without the reserved field. A size of 20 passes the
        // minimum but is below 24, so reserved is not touched and size comes back as the offset of
        // that field; with 24 or more it is set to 0 and size becomes 24.
        const bool withReserved = *size >= sizeof(ImageStackParams);
        if (withReserved)
            params->reserved = 0;
        *size = withReserved ? sizeof(ImageStackParams) : offsetof(ImageStackParams, reserved);
    });
}

int ImageStackLoad(void* stack, const char* path)
{
    return Guarded([&] {
        Require(stack, path);
        Find<qor::IImageStack>(stack)->Load(std::string(path));
    });
}

int ImageStackSave(void* stack, const char* path)
{
    return Guarded([&] {
        Require(stack, path);
        Find<qor::IImageStack>(stack)->Save(std::string(path));
    });
}

int ImageStackFrame(void* stack, unsigned index, void** out)
{
    return Guarded([&] {
        Require(stack, out);
        // The registry is keyed by address, so if the stack answers the same frame object twice,
        // both calls give the same handle and a single destroy drops it.
        Hand(out, Find<qor::IImageStack>(stack)->Frame(index));
    });
}

int ImageStackClone(void* stack, void** out)
{
    return Guarded([&] {
        Require(stack, out);
        Hand(out, Find<qor::IImageStack>(stack)->Clone());
    });
}

// Point clouds.

int PointCloudGetParams(void* cloud, PointCloudParams* params, unsigned* size)
{
    return Guarded([&] {
        Require(cloud, params, size);
        const auto object = Find<qor::IPointCloud>(cloud);
        RequireRecordSize(size, PointCloudParams_MIN_SIZE);
        params->width = object->GetWidth();
        params->height = object->GetHeight();
        params->validPoints = object->GetNumberOfValidPoints();
        *size = sizeof(PointCloudParams);
    });
}

int PointCloudGetPoint(void* cloud, long long index, double* xyz)
{
    return Guarded([&] {
        Require(cloud, xyz);
        // The point is fetched whole before xyz is written, so a GetPoint that throws leaves the
        // caller's three numbers unchanged.
        const qor::Point3d point = Find<qor::IPointCloud>(cloud)->GetPoint(index);
        xyz[0] = point.x;
        xyz[1] = point.y;
        xyz[2] = point.z;
    });
}

int PointCloudLoad(void* cloud, const char* path, int format)
{
    return Guarded([&] {
        Require(cloud, path);
        Find<qor::IPointCloud>(cloud)->Load(path, static_cast<qor::PointCloudFormat>(format));
    });
}

int PointCloudSave(void* cloud, const char* path, int format)
{
    return Guarded([&] {
        Require(cloud, path);
        Find<qor::IPointCloud>(cloud)->Save(path, static_cast<qor::PointCloudFormat>(format));
    });
}

int PointCloudGetDataBufferCopy(void* cloud, void* buffer)
{
    return Guarded([&] {
        Require(cloud, buffer);
        // As with a frame's copy, no size comes in, so the room in the buffer is the caller's
        // responsibility.
        Find<qor::IPointCloud>(cloud)->GetDataBuffer(buffer);
    });
}

int PointCloudAffineTransform(void* cloud, const float* rotation, const float* translation)
{
    return Guarded([&] {
        Require(cloud, rotation, translation);
        Find<qor::IPointCloud>(cloud)->AffineTransform(rotation, translation);
    });
}

int PointCloudGetTexture(void* cloud, void** out)
{
    // The small lambda only picks the getter; null checks, lookup and registration are shared in
    // PointCloudFrame, so a further map needs just another lambda.
    return PointCloudFrame(cloud, out, [](const qor::IPointCloud& c) { return c.GetTexture(); });
}

int PointCloudGetXMap(void* cloud, void** out)
{
    return PointCloudFrame(cloud, out, [](const qor::IPointCloud& c) { return c.GetXMap(); });
}

int PointCloudGetYMap(void* cloud, void** out)
{
    return PointCloudFrame(cloud, out, [](const qor::IPointCloud& c) { return c.GetYMap(); });
}

int PointCloudGetZMap(void* cloud, void** out)
{
    return PointCloudFrame(cloud, out, [](const qor::IPointCloud& c) { return c.GetZMap(); });
}

// Point-cloud processors.

int PointCloudProcessorProcess(void* processor, void* stack, void* settings, void** out)
{
    // The API lock is held for the whole computation. Other exports wait until it ends, and camera
    // frames that reach an FListener meanwhile are dropped, because it only tries the lock.
    return Guarded([&] {
        Require(processor, stack, settings, out);
        const auto object = Find<qor::IPointCloudProcessor>(processor);
        Hand(out, object->Process(Find<qor::IImageStack>(stack), Find<qor::ISettings>(settings)));
    });
}

int PointCloudProcessorProcessWithMask(void* processor, void* stack, void* settings, void* mask, void** out)
{
    return Guarded([&] {
        // The mask is not among the checked pointers. A null mask reaches Find, which has no such
        // handle, and the call answers 102 instead of 101.
        Require(processor, stack, settings, out);
        const auto object = Find<qor::IPointCloudProcessor>(processor);
        // Looking up the stack and the settings in separate statements fixes which bad handle is
        // reported first; as arguments of one call they could be evaluated in either order.
        const auto images = Find<qor::IImageStack>(stack);
        const auto values = Find<qor::ISettings>(settings);
        Hand(out, object->Process(images, values, Find<qor::IFrame>(mask)));
    });
}

int PointCloudProcessorGetGCImage(void* processor, void** out)
{
    return ProcessorImage(processor, out, [](qor::IPointCloudProcessor& p) { return p.GetGCImage(); });
}

int PointCloudProcessorGetMaskImage(void* processor, void** out)
{
    return ProcessorImage(processor, out, [](qor::IPointCloudProcessor& p) { return p.GetMaskImage(); });
}

int PointCloudProcessorGetPhaseImage(void* processor, void** out)
{
    return ProcessorImage(processor, out, [](qor::IPointCloudProcessor& p) { return p.GetPhaseImage(); });
}

// Settings.

int SettingsGet(void* settings, const char* path, char** value)
{
    return Guarded([&] {
        // The value is written only after the setting was read and its copy allocated, so on a
        // failure the caller has nothing to free.
        Require(settings, path, value);
        *value = MallocCopy(Find<qor::ISettings>(settings)->Get(path));
    });
}

int SettingsGetUserSetting(void* settings, const char* path, const char* name, char** value)
{
    return Guarded([&] {
        Require(settings, path, name, value);
        *value = MallocCopy(Find<qor::ISettings>(settings)->GetUserSetting(path, name, false));
    });
}

int SettingsSet(void* settings, const char* path, const char* value)
{
    return Guarded([&] {
        Require(settings, path, value);
        Find<qor::ISettings>(settings)->Set(path, value);
    });
}

int SettingsSetDefaults(void* settings)
{
    return Guarded([&] {
        Require(settings);
        Find<qor::ISettings>(settings)->SetDefaults();
    });
}

int SettingsLoad(void* settings)
{
    // Forwards without a guard of its own: SettingsLoadPath takes the API lock, and that mutex
    // cannot be taken twice by one thread.
    return SettingsLoadPath(settings, "SensorSettings.xml");
}

int SettingsLoadPath(void* settings, const char* path)
{
    return Guarded([&] {
        Require(settings, path);
        Find<qor::ISettings>(settings)->Load(path);
    });
}

int SettingsSave(void* settings, const char* path)
{
    return Guarded([&] {
        Require(settings, path);
        Find<qor::ISettings>(settings)->Save(path);
    });
}

int SettingsCopy(void* settings, void** out)
{
    return Guarded([&] {
        Require(settings, out);
        Hand(out, Find<qor::ISettings>(settings)->Copy());
    });
}

int SettingsSensorDatabase(void* settings, void** out)
{
    return Guarded([&] {
        Require(settings, out);
        // The pointer made from owner shares its reference count but points at the database.
        // Destroying the settings handle therefore leaves the settings object alive until the
        // database handle is destroyed too.
        const auto owner = Find<qor::ISettings>(settings);
        // The database refers to its settings object, so its handle keeps that object alive too.
        const std::shared_ptr<qor::ISensorDB> database(owner, owner->SensorDatabase().get());
        // Registered under the database's address. Asking again while the database stays the same
        // gives the same handle, so one destroy is enough however often it was fetched.
        Hand(out, database);
    });
}

// Sensor database.

int SensorDBLoad(void* database)
{
    return Guarded([&] {
        Require(database);
        // Returns an int, so Guarded passes the value on; a load that failed leaves through Fail
        // instead, which also sets the error text.
        return DatabaseLoadResult(Find<qor::ISensorDB>(database)->Load());
    });
}

int SensorDBLoadPath(void* database, const char* path)
{
    return Guarded([&] {
        Require(database, path);
        return DatabaseLoadResult(Find<qor::ISensorDB>(database)->Load(path, false));
    });
}

int SensorDBGetMeasuringRange(void* database, double* range)
{
    return Guarded([&] {
        Require(database, range);
        qor::Point3d min, max;
        Find<qor::ISensorDB>(database)->BoudingBox(min, max);
        // The limits go out in pairs per axis: a minimum of (-50, -40, 300) and a maximum of (50,
        // 40, 400) give -50, 50, -40, 40, 300, 400.
        const double limits[6] = {min.x, max.x, min.y, max.y, min.z, max.z};
        std::copy(limits, limits + 6, range);
        // Must follow the copy above, because the file's values replace the database's; without a
        // readable file the database's range stands.
        ReadVolumeFile(range);
    });
}

// Grabbers.

int CreateContinuousFrameGrabber(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreateContinuousFrameGrabber(); });
}

int CreateImageStackGrabber(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreateImageStackGrabber(); });
}

int CreateCalibrationStackGrabber(void** out, bool fortySix)
{
    return Create(out, [fortySix](qor::IKernel& kernel) { return kernel.CreateCalibrationStackGrabber(fortySix); });
}

int CreateSingleFrameGrabber(void** out)
{
    return Create(out, [](qor::IKernel& kernel) { return kernel.CreateSingleFrameGrabber(); });
}

int SingleFrameGrabberCaptureDevice(void* grabber, void* device)
{
    return CaptureDevice<qor::ISingleFrameGrabber>(grabber, device);
}

int SingleFrameGrabberStart(void* grabber)
{
    return GrabberCall<qor::ISingleFrameGrabber>(grabber, [](qor::ISingleFrameGrabber& g) { g.Start(); });
}

int SingleFrameGrabberStop(void* grabber)
{
    return GrabberCall<qor::ISingleFrameGrabber>(grabber, [](qor::ISingleFrameGrabber& g) { g.Stop(); });
}

int SingleFrameGrabberGrab(void* grabber, void** out)
{
    // Both locks are held while Grab waits, so other exports, a stop among them, do not run until
    // it returns. The single-frame grabber's own OnFrameReady takes neither lock, so the awaited
    // frame can still arrive.
    return GuardedWithFrameFire([&] {
        Require(grabber, out);
        // An empty pointer from Grab, as when no frame came within the bound, is refused by the
        // registry. The caller sees 101 "Core returned NULL pointer" and out is unchanged.
        Hand(out, Find<qor::ISingleFrameGrabber>(grabber)->Grab());
    });
}

int ContinuousFrameGrabberCaptureDevice(void* grabber, void* device)
{
    return CaptureDevice<qor::IContinuousFrameGrabber>(grabber, device);
}

int ContinuousFrameGrabberGrabbing(void* grabber, bool* grabbing)
{
    // Takes only the API lock, so this query does not wait for a frame callback that is running on
    // another thread.
    return Guarded([&] {
        Require(grabber, grabbing);
        *grabbing = Find<qor::IContinuousFrameGrabber>(grabber)->Grabbing();
    });
}

int ContinuousFrameGrabberSetFrameListener(void* grabber, void* listener)
{
    return Guarded([&] {
        // A null listener is refused with 101, so this call cannot take a listener off. Destroying
        // the listener's handle does that.
        Require(grabber, listener);
        const auto object = Find<qor::IContinuousFrameGrabber>(grabber);
        // The grabber itself stores a plain pointer; going through the attachments is what keeps
        // the listener alive while the grabber may use it.
        Attachments().Attach(object, Find<FListener>(listener));
    });
}

int ContinuousFrameGrabberStart(void* grabber)
{
    return GrabberCall<qor::IContinuousFrameGrabber>(grabber, [](qor::IContinuousFrameGrabber& g) { g.Start(); });
}

int ContinuousFrameGrabberStop(void* grabber)
{
    return GuardedWithFrameFire([&] {
        // Stopping waits for the delivery thread, and inside a callback that is the calling
        // thread, which would then wait for itself. The test comes first, so such a call answers 3
        // even with a null grabber.
        RefuseInFrameCallback("ContinuousFrameGrabberStop");
        Require(grabber);
        Find<qor::IContinuousFrameGrabber>(grabber)->Stop();
    });
}

int ContinuousFrameGrabberGetStatistics(void* grabber, QorContinuousGrabberStatistics* statistics)
{
    return Guarded([&] {
        Require(grabber, statistics);
        // The numbers are copied from one snapshot, so the four fields belong to the same moment
        // of asking.
        const qor::ContinuousGrabberStatistics counted = Find<qor::IContinuousFrameGrabber>(grabber)->GetStatistics();
        statistics->frames = counted.frames;
        statistics->bytesPerRate = counted.bytesPerRate;
        statistics->bytes = counted.bytes;
        statistics->frameRate = counted.frameRate;
    });
}

int ImageStackGrabberCaptureDevice(void* grabber, void* device)
{
    return CaptureDevice<qor::IImageStackGrabber>(grabber, device);
}

int ImageStackGrabberStart(void* grabber)
{
    return GrabberCall<qor::IImageStackGrabber>(grabber, [](qor::IImageStackGrabber& g) { g.Start(); });
}

int ImageStackGrabberStop(void* grabber)
{
    return GrabberCall<qor::IImageStackGrabber>(grabber, [](qor::IImageStackGrabber& g) { g.Stop(); });
}

int ImageStackGrabberGrab(void* grabber, void** out)
{
    return GuardedWithFrameFire([&] {
        Require(grabber, out);
        // As with single frames, an empty stack pointer turns into 101 and out is not written.
        Hand(out, Find<qor::IImageStackGrabber>(grabber)->Grab(false));
    });
}

int ImageStackGrabberGetGrabbingStatistics(void* grabber, QorStackGrabberStatistics* statistics)
{
    return Guarded([&] {
        Require(grabber, statistics);
        const qor::StackGrabberStatistics counted = Find<qor::IImageStackGrabber>(grabber)->GetGrabbingStatistics();
        statistics->stacksPerSecond = counted.stacksPerSecond;
        statistics->stacksGrabbed = counted.stacksGrabbed;
    });
}

int CreateFrameListener(void** listener, void (*callback)(void* frame))
{
    return Guarded([&] {
        Require(listener);
        // The function pointer gets a test of its own, with the same code and text that Require
        // uses for the other pointers.
        if (!callback)
            Fail(NULL_POINTER, "Null pointer arg");
        // Until it is attached to a grabber, the listener is held by the registry alone, so
        // destroying its handle ends it.
        Hand(listener, std::make_shared<FListener>(callback));
    });
}

// Device list and devices.

int GetDeviceList(void*** ids, unsigned* count)
{
    // The caller gets a pointer into the library's own handle list and must not free it. The list
    // is rebuilt by the next GetDeviceList or successful GetDevice and emptied by Terminate, so
    // the handles should be copied out before then.
    return GuardedWithFrameFire([&] {
        Require(ids, count);
        Devices().Refresh();
        std::vector<void*>& handles = Devices().Handles();
        *count = static_cast<unsigned>(handles.size());
        // With no devices, count is 0 and ids keeps whatever the caller had in it, so count must
        // be looked at first.
        if (!handles.empty())
            *ids = handles.data();
    });
}

int GetDevice(unsigned serial, void** device)
{
    // Finding the device also rebuilds the handle list, so an array from an earlier GetDeviceList
    // no longer counts after this call.
    return GuardedWithFrameFire([&] {
        Require(device);
        *device = Devices().BySerial(serial);
    });
}

int GetInfo(void* device, char* buffer, int size, const char* key)
{
    return Guarded([&] {
        Require(device, buffer, key);
        const auto object = FindDevice(device);
        const std::string kind(key);
        // The key is checked only after the device was found, so a bad device handle is reported
        // ahead of an unknown key.
        if (kind != "XML" && kind != "XMLexpert")
            return INFO_REFUSED;
        std::string text;
        object->GetInfo(text, kind);
        // The size must exceed the text's length to leave room for the terminating zero: 100
        // characters need a size of 101. Negative sizes are tested first, because the cast would
        // turn them into huge numbers that pass.
        if (size < 0 || text.size() >= static_cast<std::size_t>(size))
            return INFO_REFUSED;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        // Success answers the text's length without the terminating zero, not the usual -1.
        return static_cast<int>(text.size());
    });
}

int DeviceConnect(void* device)
{
    return DeviceCall(device, [](qor::IDevice& d) { d.Connect(); });
}

int DeviceDisconnect(void* device)
{
    return DeviceCall(device, [](qor::IDevice& d) { d.Disconnect(); });
}

int DeviceConnected(void* device, bool* connected)
{
    // The output pointer is also passed as a trailing argument, so that DeviceCall checks it for
    // null before the lambda writes through it. The device getters below do the same.
    return DeviceCall(
        device, [&](qor::IDevice& d) { *connected = d.Connected(); }, connected);
}

int DeviceSerial(void* device, unsigned* serial)
{
    return DeviceCall(
        device, [&](qor::IDevice& d) { *serial = d.Serial(); }, serial);
}

int DeviceWriteCameraSettings(void* device)
{
    return DeviceCall(device, [](qor::IDevice& d) { d.WriteCameraSettings(); });
}

int DeviceMaxExposureTime(void* device, double* milliseconds)
{
    return DeviceCall(
        device, [&](qor::IDevice& d) { *milliseconds = d.MaxExposureTime(); }, milliseconds);
}

int DeviceMinExposureTime(void* device, double* milliseconds)
{
    return DeviceCall(
        device, [&](qor::IDevice& d) { *milliseconds = d.MinExposureTime(); }, milliseconds);
}

int DeviceGetCamSettings(void* device, QorCamSettings* region)
{
    return DeviceCall(
        device,
        [&](qor::IDevice& d) {
            // The region is read into a local first, so the caller's record stays unchanged if the
            // device throws.
            const qor::CamSettings settings = d.GetCamSettings();
            *region =
                QorCamSettings{settings.offsetX, settings.offsetY, settings.width, settings.height, settings.reserved};
        },
        region);
}

int DeviceSetSettings(void* device, void* settings)
{
    // The device is resolved before the lambda runs, so when both handles are bad the answer is
    // the device's code. The settings are looked up inside, under the same locks.
    return DeviceCall(
        device, [&](qor::IDevice& d) { d.SetSettings(Find<qor::ISettings>(settings)); }, settings);
}

int DeviceGetSettings(void* device, void** out)
{
    // The settings object is entered in the registry, so the caller destroys this handle like one
    // from CreateSensorSettings.
    return DeviceCall(
        device, [&](qor::IDevice& d) { Hand(out, d.GetSettings()); }, out);
}

} // extern "C"
