// Writes the scanner command reference (docs/scanner-commands.md) from the library's own tables:
// the write and read vocabularies, the property model built on the built-in default settings for
// the values and ranges of the settable properties, and a description of every other command. A
// command of the vocabulary that this program does not describe stops it, so the reference cannot
// fall behind the tables.
//
//   scanner_commands FILE          writes the reference to FILE
//   scanner_commands --check FILE  exits 1 when FILE is not what would be written
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scanner/CommandVocabulary.h"
#include "scanner/PropertyModel.h"
#include "settings/SensorSettingsImpl.h"

namespace {

const char* const kRegenerate = "cmake --build build/release --target scanner_commands_doc";

// A write command that is not a plain property write: its value, what it does, what it answers,
// and the write whose property range its value is checked against (0 for none).
struct WriteDescription {
    std::int32_t id;
    const char* value;
    const char* effect;
    const char* answers;
    SetCmds rangeOf;
};

constexpr auto kNoRange = static_cast<SetCmds>(0);

// "Base name" values add the ending shown; an empty value builds a time-stamped name: prefix,
// order number, "_", serial number, "_", year, month, day and hhmmss without leading zeros.
const WriteDescription kWrites[] = {
    {5, "file path",
     "loads the sensor database from the file (see \"Sensor database files\" below); offline the settings stored "
     "in the file replace the user and factory settings",
     "0, -11, -105, -106", kNoRange},
    {6, "file path", "as \"SetLoadSdb\" without the checksum test, for this and every later load", "0, -11, -105, -106",
     kNoRange},
    {7, "ignored",
     "downloads \"SDB_\" + order number + \"_\" + serial number + \".bin\" from the sensor into the database folder "
     "(progress in \"GetSdbDownloadProgress\"), then loads it",
     "0, -105, -106", kNoRange},
    {8, "folder", "the folder in which the sensor database is looked for and downloaded to", "0", kNoRange},
    {9, "ignored", "every property's user setting back to its default", "0", kNoRange},
    {11, "base name or empty (\"Settings_...\")", "the user settings text into the file base name + \".set\"",
     "0, -11, -1000", kNoRange},
    {12, "file path", "replaces the user settings with those of a settings file (at most 16 MiB)", "0, -11", kNoRange},
    {13, "base name or empty (\"State_...\")",
     "the acquisition state into base name + \".sta\": user settings and the last stack, or with multi-exposure "
     "the exposure list and the HDR stack",
     "0, -11, -12, -101, -1000", kNoRange},
    {14, "file path", "settings and stack (or exposure list and HDR stack) from a state file (at most 16 MiB)",
     "0, -11", kNoRange},
    {15, "number (digits and '.')", "the camera heartbeat time-out (its whole-number part)", "0, -12", kNoRange},
    {16, "number (digits and '.')", "1 switches the camera heartbeat on, any other number off", "0, -12", kNoRange},
    {20, "ignored", "runs the automatic exposure on camera images and sets the exposure time it finds",
     "0, -4, -5, -6, -1000", kNoRange},
    {46, "ignored",
     "records one image stack (stack mode, acquisition started) into the queue of at most 5; with multi-exposure "
     "one stack per exposure, merged into the HDR stack",
     "0, -5, -100, -101", kNoRange},
    {47, "\"1\" starts, any other text stops", "starts or stops the acquisition of the current camera mode",
     "0, -5, -30, -31", kNoRange},
    {48, "ignored", "stops the acquisition; in stack mode the queued stacks are dropped", "0, -31", kNoRange},
    {49, "\"0\" or \"1\"",
     "0 camera-image mode (\"Mirelta3D_GetCameraImage\"), 1 stack mode (\"SetTriggerSoftware\", "
     "\"Mirelta3D_GetPointCloud\"); takes effect at the next acquisition start",
     "0, -10, -12", SetCmds::SetCameraMode},
    {50, "mode number, 1 for the factory's \"mode1\"",
     "the stack acquisition mode (frames per stack, longest exposure); lowers the exposure time to the mode's "
     "longest",
     "0, -12, -30", SetCmds::SetStackAcquisitionMode},
    {55, "file path, or empty (\"Stack_....stack\")", "the last stack into a stack file", "0, -11, -101, -1000",
     kNoRange},
    {56, "file path", "a stack file becomes the last stack (offline: the stack of the next point cloud)", "0, -11",
     kNoRange},
    {57, "base name or empty (\"HDR_STACK_...\")", "the HDR stack into base name + \".hdrstack\"",
     "0, -11, -101, -1000", kNoRange},
    {58, "file path", "an HDR stack file becomes the HDR stack", "0, -11", kNoRange},
    {59, "file path",
     "merges the stacks of a list file (first line \"nrStacks=N\", then exposure time and stack file per stack) "
     "into the HDR stack",
     "0, -11", kNoRange},
    {60, "base name or empty", "as \"SetSaveAcquisitionState\"", "0, -11, -12, -101, -1000", kNoRange},
    {61, "base name or empty (\"StackImage_...\")",
     "each frame of the last stack into base name + \"_\" + index + "
     "\".png\"",
     "0, -11, -101, -1000", kNoRange},
    {62, "base name or empty (\"Confidence_...\")", "the current point cloud's confidences into base name + \".png\"",
     "0, -11, -1000", kNoRange},
    {63, "letters",
     "the columns of \"SavePointCloud\", one per letter: X, Y, Z (4 decimals), I (intensity), C (confidence, 4 "
     "decimals); any other letter gives an empty column; \"NN\" leaves out the points without a measurement",
     "0", kNoRange},
    {64, "file path", "the current point cloud as text: one line per point, each column followed by a tab",
     "0, -11, -1000", kNoRange},
    {65, "file path", "the last camera image, 8 bits, encoding by the file's ending", "0, -11, -1000", kNoRange},
    {66, "\"normal\" or \"undistorted\"", "camera images as taken or with the lens distortion removed", "0, -12",
     kNoRange},
    {67, "file path", "the undistorted z of the current point cloud as a 16-bit image, encoding by the ending",
     "0, -11, -1000", kNoRange},
    {68, "file path", "the current point cloud as a TIF point-cloud file", "0, -11, -1000", kNoRange},
    {69, "ignored", "cancels a running database download", "0", kNoRange},
    {70, "image file path", "the processor's mask image (used when its size is the sensor's); switches the mask on",
     "0, -11", kNoRange},
    {72, "any text", "the internal setting \"Processing:HardwareAcceleration\"", "0", kNoRange},
    {77, "number", "multi-exposure on (1) or off (0); off releases the HDR stack", "0, -12",
     SetCmds::SetMultiExposureEnabled},
    {78, "number", "the number of exposures of a multi-exposure trigger; grows the exposure lists", "0, -12",
     SetCmds::SetMultiExposureNumber},
    {89, "number (digits and '.')", "the function log on (not 0) or off", "0, -12", kNoRange},
    {90, "file name", "the function log's file; reopens the log when it is on", "0", kNoRange},
    {91, "\"0\" off, any other text on", "the network board's temperature log \"temperatureLog.txt\"", "0", kNoRange},
    {92, "any text", "the internal setting \"Test:GenParam\"", "0", kNoRange},
    {93, "ignored", "the LED fading analysis on camera images, written to \"FadingAnalysis.txt\"", "0", kNoRange},
};

// Five commands numbered 1 to 5 from a first id, each for entry K of a list.
struct NumberedRun {
    std::int32_t first;
    const char* value; // writes only
    const char* list;
    SetCmds rangeOf; // writes only
};

constexpr std::int32_t kNumbered = 5;

const NumberedRun kNumberedWrites[] = {
    {79, "exposure time, microseconds", "multi-exposure times", SetCmds::SetExposureTime},
    {84, "gain", "multi-exposure gains", SetCmds::SetGain},
};

const NumberedRun kNumberedReads[] = {
    {449, "", "multi-exposure gains", kNoRange},
    {462, "", "multi-exposure times", kNoRange},
};

// The run that holds the id, and the id's entry number K; null when none does.
const NumberedRun* RunOf(const NumberedRun* begin, const NumberedRun* end, std::int32_t id, int& entry)
{
    for (const NumberedRun* run = begin; run != end; ++run)
        if (id >= run->first && id < run->first + kNumbered) {
            entry = id - run->first + 1;
            return run;
        }
    return nullptr;
}

// What a plain property write adds to its property's help text.
const std::map<std::int32_t, const char*> kPlainWriteNotes = {
    {18, "the maximum is the current stack acquisition mode's longest exposure"},
    {25, "the next point cloud first fills the caller's buffers with invalid points"},
    {51, "stored only: the camera's region stays the sensor's"},
    {52, "stored only: the camera's region stays the sensor's"},
    {53, "stored only, to pre-size point-cloud buffers: the camera's region stays the sensor's"},
    {54, "stored only, to pre-size point-cloud buffers: the camera's region stays the sensor's"},
};

// What a read answers, for the reads that are neither property nor mode families.
const std::map<std::int32_t, const char*> kReads = {
    {0, "factory setting calib / calibration_id"},
    {1, "factory setting calib / database_id"},
    {2, "factory setting calib / measurement_time"},
    {3, "factory setting calib / creation_time"},
    {4, "factory setting calib / git_hash"},
    {5, "factory setting calib / version"},
    {6, "factory setting calib / sdbcrc"},
    {7, "factory setting camera / type"},
    {8, "factory setting camera / serialnumber"},
    {9, "factory setting camera / connection_type"},
    {10, "factory setting camera / sdk"},
    {131, "factory setting general / ordernumber"},
    {132, "factory setting general / productversion"},
    {133, "factory setting general / producer"},
    {134, "factory setting general / description"},
    {135, "factory setting general / serialnumber"},
    {136, "factory setting general / mac"},
    {137, "factory setting general / revision"},
    {138, "factory setting general / workingrange_z_start"},
    {139, "factory setting general / measuringrange_x"},
    {140, "factory setting general / measuringrange_y"},
    {141, "factory setting general / measuringrange_z"},
    {142, "factory setting general / pixel_x_max: the camera's width in pixels"},
    {143, "factory setting general / pixel_y_max: the camera's height in pixels"},
    {144, "the board's hardware version; without a network board the factory's"},
    {145, "the board's firmware version; -10 when the board refuses it or there is no network board"},
    {146, "factory setting network / ip"},
    {147, "factory setting network / gw"},
    {148, "factory setting network / ipmask"},
    {149, "factory setting network / dhcp"},
    {150, "factory setting network / data_port"},
    {151, "factory setting network / kexa_port_cli"},
    {152, "factory setting network / kexa_port_srv"},
    {433, "the user settings as \"device\" XML text"},
    {434, "the factory settings as XML text"},
    {435, "the camera intrinsics (focal length, principal point, distortion) as XML text"},
    {436, "\"normal\" or \"undistorted\""},
    {439, "the function log's file name"},
    {440, "\"1\" while the function log is on, else \"0\""},
    {467, "the letters of \"SetPointCloudFormat\""},
    {468, "the sensor database folder"},
    {469, "the mask image's file path"},
    {471, "\"1\" while the device is connected, else \"0\""},
    {472, "\"1\" once a sensor database is loaded, else \"0\""},
    {473, "the sensor's temperature as the board reports it"},
    {475, "the last database download progress in percent"},
    {476, "image stacks per second of the stack grabber (\"%f\")"},
    {477, "every read name, one a line (with \"GetVersion\" and \"ListDevices\")"},
    {478, "every write name, one a line"},
};

const char* const kFamilyFields[kFamilySize] = {"command", "display name", "current value", "minimum",
                                                "maximum", "default",      "help text"};

template <class Id> std::map<std::int32_t, std::vector<std::string>> NamesById(const std::map<std::string, Id>& names)
{
    std::map<std::int32_t, std::vector<std::string>> byId;
    for (const auto& entry : names)
        byId[static_cast<std::int32_t>(entry.second)].push_back(entry.first);
    return byId;
}

std::string Quoted(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "`" : ", `") + name + "`";
    return text;
}

// The names of ids first to first + count - 1, in id order.
std::vector<std::string> NamesOfRun(const std::map<std::int32_t, std::vector<std::string>>& byId, std::int32_t first,
                                    std::int32_t count)
{
    std::vector<std::string> names;
    for (std::int32_t id = first; id < first + count; ++id) {
        const auto found = byId.find(id);
        if (found != byId.end())
            names.insert(names.end(), found->second.begin(), found->second.end());
    }
    return names;
}

// The names of the property family from base on, stem by stem: the stem, then its seven forms in
// field order. Stops when the family holds a name that no stem's forms account for.
std::vector<std::string> FamilyNames(const std::map<std::int32_t, std::vector<std::string>>& byId, std::int32_t base)
{
    const std::int32_t current = base + static_cast<std::int32_t>(FamilyField::Current);
    const std::vector<std::string>& currentNames = byId.at(current);
    std::vector<std::string> names;
    for (const std::string& stem : currentNames) {
        if (std::find(currentNames.begin(), currentNames.end(), stem + "Current") == currentNames.end())
            continue;
        std::map<std::string, GetCmds> forms;
        AddReadFamily(forms, stem, static_cast<GetCmds>(base));
        for (std::int32_t id = base; id < base + kFamilySize; ++id)
            for (const auto& [name, formId] : forms)
                if (static_cast<std::int32_t>(formId) == id)
                    names.push_back(name);
    }
    std::vector<std::string> listed = names;
    std::vector<std::string> family = NamesOfRun(byId, base, kFamilySize);
    std::sort(listed.begin(), listed.end());
    std::sort(family.begin(), family.end());
    if (listed != family)
        throw std::runtime_error("a read of the family of " + byId.at(current).front() + " has no stem");
    return names;
}

std::string Range(const Properties& record)
{
    return record.min + " to " + record.max + ", default " + record.defaultValue;
}

// A write that is not a plain property write, as the reference describes it.
struct Described {
    std::string value, effect, answers;
    SetCmds rangeOf;
};

Described DescriptionOf(std::int32_t id, const std::vector<std::string>& names)
{
    for (const WriteDescription& description : kWrites)
        if (description.id == id)
            return {description.value, description.effect, description.answers, description.rangeOf};
    int entry = 0;
    if (const NumberedRun* run = RunOf(std::begin(kNumberedWrites), std::end(kNumberedWrites), id, entry))
        return {run->value, "entry " + std::to_string(entry) + " of the " + run->list, "0, -12", run->rangeOf};
    throw std::runtime_error("no description of the write " + names.front());
}

std::string ReadDescriptionOf(std::int32_t id, const std::vector<std::string>& names)
{
    const auto found = kReads.find(id);
    if (found != kReads.end())
        return found->second;
    int entry = 0;
    if (const NumberedRun* run = RunOf(std::begin(kNumberedReads), std::end(kNumberedReads), id, entry))
        return "entry " + std::to_string(entry) + " of the " + run->list + ", or \"not initialized\"";
    throw std::runtime_error("no description of the read " + names.front());
}

void WriteCommands(std::ostream& out, const PropertyModel& model)
{
    out << "## Write commands\n\n"
        << "| names | value | range (default) | what it does | answers |\n"
        << "|---|---|---|---|---|\n";
    for (const auto& [id, names] : NamesById(WriteCommandNames())) {
        const auto write = static_cast<SetCmds>(id);
        out << "| " << Quoted(names) << " | ";
        if (PropertyModel::IsPlainWrite(write)) {
            const Properties record = model.Property(*PropertyModel::PropertyOfWrite(write));
            const auto note = kPlainWriteNotes.find(id);
            out << "number (digits and '.') | " << Range(record) << " | user setting \"" << record.path
                << "\": " << record.help << (note == kPlainWriteNotes.end() ? "" : std::string("; ") + note->second)
                << " | 0, -12 |\n";
            continue;
        }
        const Described description = DescriptionOf(id, names);
        const std::string range = description.rangeOf == kNoRange
                                      ? "-"
                                      : Range(model.Property(*PropertyModel::PropertyOfWrite(description.rangeOf)));
        out << description.value << " | " << range << " | " << description.effect << " | " << description.answers
            << " |\n";
    }
}

void ReadCommands(std::ostream& out, const PropertyModel& model)
{
    const auto byId = NamesById(ReadCommandNames());
    out << "## Read commands\n\n"
        << "Every read answers a text.\n\n"
        << "| names | answer |\n|---|---|\n"
        << "| `GetVersion` | the library's version (answered without a scanner, any handle) |\n"
        << "| `ListDevices`, `ListDevices=ADDRESS` | the discovery answers of the network boards, of every local "
           "address or of ADDRESS only (any handle) |\n"
        << "| `GetCameraSerialList` | the serial numbers of all cameras, each followed by '\\r'; -4 when there is "
           "none (any handle) |\n";
    std::map<PropertyId, bool> familiesWritten;
    for (const auto& [id, names] : byId) {
        const auto read = static_cast<GetCmds>(id);
        if (const auto property = PropertyModel::PropertyOfRead(read)) {
            if (familiesWritten[*property])
                continue;
            familiesWritten[*property] = true;
            const Properties record = model.Property(*property);
            out << "| " << Quoted(FamilyNames(byId, id)) << " | property \"" << record.path << "\" (" << Range(record)
                << "): by the name's ending its ";
            for (std::int32_t field = 0; field < kFamilySize; ++field)
                out << (field ? ", " : "") << kFamilyFields[field];
            out << "; the name alone the current value |\n";
            continue;
        }
        const auto first = static_cast<std::int32_t>(GetCmds::GetStackAcquisitionMode1);
        const auto cameraFirst = static_cast<std::int32_t>(GetCmds::GetCameraMode1Name);
        if (id >= first && id < first + kStackModeFamilies * kStackModeFields) {
            if ((id - first) % kStackModeFields != 0)
                continue;
            const int mode = (id - first) / kStackModeFields + 1;
            out << "| " << Quoted(NamesOfRun(byId, id, kStackModeFields)) << " | factory stack acquisition mode \"mode"
                << mode << "\", by the name's ending its";
            for (const char* key : PropertyModel::kStackModeKeys)
                out << " " << key;
            out << "; empty for a mode the sensor does not have |\n";
            continue;
        }
        if (id >= cameraFirst && id < first) {
            if ((id - cameraFirst) % kCameraModeFields == 0)
                out << "| " << Quoted(NamesOfRun(byId, id, kCameraModeFields)) << " | factory camera mode \"mode"
                    << (id - cameraFirst) / kCameraModeFields + 1 << "\", the field the name ends with |\n";
            continue;
        }
        out << "| " << Quoted(names) << " | " << ReadDescriptionOf(id, names) << " |\n";
    }
}

std::string Reference()
{
    qor::SensorSettingsImpl settings;
    PropertyModel model;
    model.Rebuild(settings);
    std::ostringstream out;
    out << "# Scanner commands\n\n"
        << "<!-- Generated by tools/scanner_commands from the library's command tables; do not edit. "
           "Regenerate with: "
        << kRegenerate << " -->\n\n"
        << "The text commands of `Mirelta3D_WriteData` and `Mirelta3D_ReadData` (Mirelta3D.h). A write is "
           "\"name=value\" or a bare name, several in one call separated by '\\r'; its result is that of the "
           "last command. A read is one name. Names are matched byte for byte. Online, a name that is in "
           "neither table goes to the sensor's board as it is (-10 when the board refuses it); offline it "
           "answers -10. Every command answers -4 while the scanner is neither connected nor offline.\n\n"
        << "Ranges are those of the library's built-in settings. A sensor's own settings (read from its board "
           "at connect, or from a sensor database file offline) replace them: the Min and Max reads of a "
           "property give the range in force. A property value is a number of digits and '.' only (no sign, no "
           "exponent) within min and max, both included; anything else answers -12 and changes nothing. A file "
           "path is used as given; no folder is created. The answers are the result codes of Mirelta3D.h.\n\n";
    WriteCommands(out, model);
    out << "\n";
    ReadCommands(out, model);
    out << "\n## Sensor database files\n\n"
        << "\"SetLoadSdb\" (and \"SetLoadSensorDatabase\", \"SetLoadSdbFromSensor\") checks the file's structure "
           "and the sizes of its blocks. Online the binary part is also compared with the checksum that the "
           "sensor's board reports, where the board reports one; a sensor without one, and every load in "
           "offline mode, has no checksum to compare with. The settings text at the start of the file lies "
           "before the checksummed region and is never covered by it. \"SetLoadSdbExpert\" switches the "
           "checksum test off.\n";
    return out.str();
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::cerr << "usage: scanner_commands [--check] FILE\n";
        return 2;
    }
    const std::string path = argv[argc - 1];
    try {
        const std::string reference = Reference();
        if (check) {
            if (FileText(path) == reference)
                return 0;
            std::cerr << path << " is out of date with the command tables; regenerate it with: " << kRegenerate << "\n";
            return 1;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << reference;
        out.flush();
        if (!out) {
            std::cerr << "cannot write " << path << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "scanner_commands: " << error.what() << "\n";
        return 1;
    }
}
