// Saving and loading point clouds in the sensor's file formats. Binary values are little-endian,
// text numbers are written and read independently of the locale.
#include "reconstruction/PointCloudImpl.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>

#include "FlyCapture2.h"
#include "core/ExceptionImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/RegularFile.h"
#include "qor/IFrame.h"
#include "reconstruction/PointTextWriter.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "point-cloud files are written from memory as little-endian");
static_assert(sizeof(qor::Point3d) == 16, "a PCM record is the point as it is in memory");

namespace qor {

namespace {

const char* const InvalidFormat = "Invalid point cloud format";
const char* const CountMismatch = "Invalid point cloud format. Header<->points mismatch";
// Two 32-bit values, width and height; PCM, BIN and SD2 files share this start.
constexpr std::size_t BinHeaderSize = 8;
// Only the first 24 bytes carry values (two 32-bit sizes, two doubles); the depths start at this
// fixed offset.
constexpr std::size_t RawHeaderSize = 4096;

// Text formats write a point when its z is at least 0 (a NaN z is not).
bool IsWrittenAsValid(const Point3d& point)
{
    return point.z >= 0.0f;
}

std::string CannotCreate(const std::string& path)
{
    return "Cannot open the file. Maybe it is busy: " + path;
}

// An existing file is emptied here already, so whatever fails later in a writer cannot bring its
// old content back.
std::ofstream CreateFile(const std::string& path, std::ios::openmode mode, const std::string& failure)
{
    std::ofstream out(path, mode | std::ios::out | std::ios::trunc);
    if (!out)
        throw ExceptionImpl(failure);
    return out;
}

// A writer whose data did not all reach the file reports it instead of leaving a short file behind.
void FinishFile(std::ofstream& out, const std::string& path)
{
    // Buffered data is pushed out before the state is tested; the stream's destructor would also
    // write it, but would swallow a failure.
    out.flush();
    if (!out)
        throw ExceptionImpl("Failed to write " + path);
}

// Copies the value's bytes as they are in memory, so it suits plain numbers and not types with
// padding or pointers.
template <typename T> void Append(std::string& bytes, const T& value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void WriteBytes(std::ostream& out, const void* data, std::size_t size)
{
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

template <typename T> void AppendUnsigned(std::string& text, T value)
{
    // The longest 64-bit number has 20 digits, so to_chars cannot run out of room and its error
    // code needs no test.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, written.ptr);
}

std::ifstream OpenForReading(const std::string& path)
{
    std::ifstream in = OpenRegularFile(path);
    if (!in)
        throw ExceptionImpl("Failed to open " + path + " for reading");
    return in;
}

std::uint64_t FileSize(std::ifstream& in)
{
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // The readers go on with the header from here, so the position has to return to the start.
    in.seekg(0, std::ios::beg);
    if (size < 0)
        throw ExceptionImpl(InvalidFormat);
    return static_cast<std::uint64_t>(size);
}

void ReadBytes(std::istream& in, void* data, std::size_t size)
{
    in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    // A short read sets the stream's fail state but throws nothing by itself; the byte count shows
    // it.
    if (static_cast<std::size_t>(in.gcount()) != size)
        throw ExceptionImpl(InvalidFormat);
}

// Reads the width and height that open every binary point-cloud file.
void ReadBinaryHeader(std::ifstream& in, std::uint64_t fileSize, std::uint32_t& width, std::uint32_t& height)
{
    // The stream stands at byte 8 after a successful return, and callers can subtract the header
    // size from the file size without wrapping.
    if (fileSize < BinHeaderSize)
        throw ExceptionImpl(InvalidFormat);
    ReadBytes(in, &width, sizeof width);
    ReadBytes(in, &height, sizeof height);
    // Checked before a caller allocates: afterwards width x height is between 1 and MaxPoints.
    PointCloudImpl::ValidateDimmentions(width, height);
}

const char* SkipBlanks(const char* text, const char* end)
{
    while (text != end && (*text == ' ' || *text == '\t'))
        ++text;
    return text;
}

// A number may carry a leading '+', which from_chars does not take.
template <typename T> bool ParseNumber(const char*& text, const char* end, T& value)
{
    text = SkipBlanks(text, end);
    // The sign is skipped only when something other than a second sign follows, so "+5" reads as 5
    // while "+-5" and a lone "+" are refused.
    if (end - text > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        ++text;
    const auto parsed = std::from_chars(text, end, value);
    // Parsing stops at the first character that is not part of the number and the caller goes on
    // from there. "1.5,2" gives 1.5, and the next call fails at the comma.
    text = parsed.ptr;
    return parsed.ec == std::errc();
}

// An ASC header is a line of exactly two unsigned numbers, width and height.
bool ParseAscHeader(const std::string& line, std::uint32_t& width, std::uint32_t& height)
{
    const char* text = line.data();
    const char* end = text + line.size();
    // "640 480" is a header. "1 2 3" is not, because "3" is left over, and neither is "1.0 2.0",
    // because the unsigned parse stops at ".0" and the second number fails there.
    return ParseNumber(text, end, width) && ParseNumber(text, end, height) && SkipBlanks(text, end) == end;
}

// An ASC point line is "NaN" (no measurement) or x, y and z, maybe followed by more columns.
enum class AscLine { Measured, NotMeasured, NoPoint };

AscLine ParseAscPoint(const std::string& line, Point3d& point)
{
    // The point is left untouched here, so the caller has to preset it to the invalid point.
    if (line == "NaN")
        return AscLine::NotMeasured;
    const char* text = line.data();
    const char* end = text + line.size();
    point = Point3d{};
    // Text after z is not looked at, so an intensity column is accepted and dropped. from_chars
    // also takes "nan" as a number: "nan nan nan" counts as measured, with a NaN z. An empty line
    // is no point.
    if (!ParseNumber(text, end, point.x) || !ParseNumber(text, end, point.y) || !ParseNumber(text, end, point.z))
        return AscLine::NoPoint;
    return AscLine::Measured;
}

// The longest point line the writers make is about 150 characters (three values of a float's
// range with four decimals and an intensity); a longer line is no point line.
constexpr std::streamsize MaxAscLine = 512;

enum class LineEnd { None, LineFeed, EndOfFile };

// Reads the next line without its line feed (and carriage return) and tells how it ended.
LineEnd ReadAscLine(std::istream& in, std::string& line)
{
    // One more than the longest line, for the terminating zero that getline stores.
    char buffer[MaxAscLine + 1];
    in.getline(buffer, sizeof buffer);
    const std::streamsize count = in.gcount();
    // getline fails without reaching the end of the file when the line does not fit the buffer.
    // Failing together with the end of the file just means that nothing was left to read, which
    // the count below reports.
    if (in.bad() || (in.fail() && !in.eof()))
        throw ExceptionImpl(InvalidFormat);
    if (count == 0)
        return LineEnd::None;
    const bool ended = !in.eof();
    // gcount includes the line feed that getline took out of the stream: "1 2 3" with its line
    // feed counts 6 and keeps 5. An empty line counts 1, which tells it from the end of the file
    // with 0.
    line.assign(buffer, static_cast<std::size_t>(ended ? count - 1 : count));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return ended ? LineEnd::LineFeed : LineEnd::EndOfFile;
}

// False at the end of the file; otherwise lastEnd tells how the line read ended.
bool ReadNextAscLine(std::istream& in, std::string& line, LineEnd& lastEnd)
{
    const LineEnd end = ReadAscLine(in, line);
    // lastEnd is not touched here, so after the loop it still describes the last line that
    // existed.
    if (end == LineEnd::None)
        return false;
    lastEnd = end;
    return true;
}

} // namespace

// Each case returns, so the throw at the end is reached only by a value that is none of the listed
// formats.
void PointCloudImpl::Save(const std::string& path, PointCloudFormat format) const
{
    switch (format) {
    case PCM:
        return SaveAsPCM(path);
    case TIF:
        return SaveAsTIF(path);
    case ASC:
        return SaveAsASC(path, true);
    case ASCPlusI:
        return SaveAsASCPlusI(path, true);
    case ASCValidOnly:
        return SaveAsASC(path, false);
    case ASCPlusIValidOnly:
        return SaveAsASCPlusI(path, false);
    case RAW:
        return SaveAsRAW(path);
    case BIN:
        return SaveAsBIN(path, false);
    case SD2:
        return SaveAsSD2(path);
    }
    throw ExceptionImpl("Unknown point cloud format " + std::to_string(static_cast<int>(format)));
}

void PointCloudImpl::Load(const std::string& path, PointCloudFormat format)
{
    switch (format) {
    case PCM:
        return LoadAsPCM(path);
    case ASC:
        return LoadAsASC(path);
    case BIN:
        return LoadAsBIN(path, false);
    case SD2:
        return LoadAsSD2(path);
    // A format without a reader leaves the cloud as it is and reports nothing. The ASC variants
    // fall in here as well: their files are loaded by asking for ASC.
    default:
        return;
    }
}

void PointCloudImpl::SaveAsPCM(const std::string& path) const
{
    // The file is the 8-byte header and then the whole grid row by row, 16 bytes a point,
    // unmeasured points included. A 640 x 480 cloud takes 8 + 307200 * 16 = 4915208 bytes. The
    // valid count is not stored; LoadAsPCM counts again.
    std::ofstream out = CreateFile(path, std::ios::binary, CannotCreate(path));
    WriteBytes(out, &width_, sizeof width_);
    WriteBytes(out, &height_, sizeof height_);
    WriteBytes(out, points_.data(), points_.size() * sizeof(Point3d));
    FinishFile(out, path);
}

void PointCloudImpl::SaveAsASC(const std::string& path, bool writeInvalid) const
{
    writeAscFile(path, writeInvalid, false);
}

void PointCloudImpl::SaveAsASCPlusI(const std::string& path, bool writeInvalid) const
{
    writeAscFile(path, writeInvalid, true);
}

void PointCloudImpl::writeAscFile(const std::string& path, bool writeInvalid, bool withIntensity) const
{
    std::ofstream out = CreateFile(path, std::ios::openmode(), CannotCreate(path));
    std::string text;
    AppendUnsigned(text, width_);
    text += '\t';
    AppendUnsigned(text, height_);
    text += '\n';
    out << text << std::flush;
    // The header stays in the file when the texture turns out unusable.
    const std::vector<std::uint16_t> intensity = withIntensity ? intensities() : std::vector<std::uint16_t>();
    const PointTextLayout layout{withIntensity ? "XYZI" : "XYZ", false, IsWrittenAsValid,
                                 writeInvalid ? UnmeasuredPoint::NaNLine : UnmeasuredPoint::LeftOut};
    // The writer receives a bare pointer to the pixels, so the intensity vector has to outlive the
    // Write call.
    PointTextWriter(*this, layout, {withIntensity ? intensity.data() : nullptr, nullptr}).Write(out);
    FinishFile(out, path);
}

void PointCloudImpl::SaveAsRAW(const std::string& path) const
{
    std::ofstream out = CreateFile(path, std::ios::binary, "Failed to open " + path + " for writing");
    // The range covers the finite z of at least 0; z of 0, negative, NaN or infinite are written as 65535.
    double zmin = std::numeric_limits<double>::max();
    // The limits start crossed over so that the first usable z replaces both. When no point
    // qualifies, these starting values go into the header as they are.
    double zmax = -std::numeric_limits<double>::max();
    for (const Point3d& point : points_) {
        if (point.z >= 0.0f && std::isfinite(point.z)) {
            zmin = std::min(zmin, double(point.z));
            zmax = std::max(zmax, double(point.z));
        }
    }
    // Points skipped by the loop below keep this value.
    std::vector<std::uint16_t> depths(points_.size(), 65535);
    const double range = zmax - zmin;
    for (std::size_t i = 0; i < points_.size(); ++i) {
        const float z = points_[i].z;
        if (z > 0.0f && std::isfinite(z)) {
            // With z from 100 to 300, a z of 200 gives 0.5 * 65535 = 32767.5, stored as 32767.
            // When all depths are equal the range is 0, and the test avoids dividing by it; those
            // points get 0.
            const double scaled = range > 0.0 ? (z - zmin) / range * 65535.0 : 0.0;
            depths[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(scaled));
        }
    }
    std::string header;
    Append(header, width_);
    Append(header, height_);
    // A reader needs both limits to turn a stored value v back into a depth: zmin + v / 65535 *
    // (zmax - zmin).
    Append(header, zmin);
    Append(header, zmax);
    header.resize(RawHeaderSize, '\0');
    // A std::string is written at its full length, zero bytes included.
    out << header;
    WriteBytes(out, depths.data(), depths.size() * sizeof(std::uint16_t));
    FinishFile(out, path);
}

void PointCloudImpl::SaveAsBIN(const std::string& path, bool withIntensity) const
{
    std::ofstream out = CreateFile(path, std::ios::binary, CannotCreate(path));
    const std::vector<std::uint16_t> intensity = withIntensity ? intensities() : std::vector<std::uint16_t>();
    WriteBytes(out, &width_, sizeof width_);
    WriteBytes(out, &height_, sizeof height_);
    // Records are gathered for one row and written together; clear() keeps the memory for the next
    // row.
    std::string records;
    for (std::size_t row = 0; row < height_; ++row) {
        records.clear();
        for (std::size_t column = 0; column < width_; ++column) {
            const std::size_t index = row * width_ + column;
            const Point3d& point = points_[index];
            // Fields are appended one by one, so a record has no padding: 24 bytes, or 26 with the
            // intensity. LoadAsBIN relies on exactly these sizes. The point's fourth value is not
            // stored.
            Append(records, double(point.x));
            Append(records, double(point.y));
            Append(records, double(point.z));
            if (withIntensity)
                Append(records, intensity[index]);
        }
        out << records;
    }
    FinishFile(out, path);
}

std::vector<std::uint16_t> PointCloudImpl::intensities() const
{
    if (!texture_)
        throw ExceptionImpl("Texture is NULL");
    if (texture_->GetBitsPerPixel() != 16)
        throw ExceptionImpl("Wrong frame depth");
    const std::size_t count = points_.size();
    // The data size is tested as well, so that the resize below can only cut pixels off and never
    // fill missing ones with zeros.
    if (texture_->GetWidth() != width_ || texture_->GetHeight() != height_ || texture_->GetDataSize() < count * 2)
        throw ExceptionImpl("Wrong frame dimensions");
    // Sized by the frame's data, which may be longer than one pixel per point, and rounded up so
    // that an odd byte count still fits: 9 bytes need 5 elements.
    std::vector<std::uint16_t> pixels((texture_->GetDataSize() + 1) / 2);
    texture_->GetDataBufferCopy(pixels.data());
    pixels.resize(count);
    return pixels;
}

// Like the other readers, parses into local variables and calls replaceGrid last, so a file that
// is refused leaves the cloud as it was. Texture and confidences are not touched.
void PointCloudImpl::LoadAsPCM(const std::string& path)
{
    std::ifstream in = OpenForReading(path);
    const std::uint64_t fileSize = FileSize(in);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ReadBinaryHeader(in, fileSize, width, height);
    // A last record shorter than 16 bytes is no point.
    const std::uint64_t count = std::uint64_t(width) * height;
    if ((fileSize - BinHeaderSize) / sizeof(Point3d) != count)
        throw ExceptionImpl(CountMismatch);
    std::vector<Point3d> points(count);
    ReadBytes(in, points.data(), count * sizeof(Point3d));
    long long valid = 0;
    // Every z other than exactly -1 counts, NaN included; Reduce counts more strictly, by z above
    // -1.
    for (const Point3d& point : points)
        valid += point.z != -1.0f;
    replaceGrid(width, height, std::move(points), valid);
}

void PointCloudImpl::LoadAsASC(const std::string& path)
{
    std::ifstream in = OpenForReading(path);
    std::string line;
    // How the last line read ended: a file cut inside a point has no line feed after it.
    LineEnd lastEnd = ReadAscLine(in, line);
    if (lastEnd == LineEnd::None)
        throw ExceptionImpl(InvalidFormat);
    std::vector<Point3d> points;
    long long valid = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const bool hasHeader = ParseAscHeader(line, width, height);
    if (hasHeader) {
        ValidateDimmentions(width, height);
        // The grid is filled with invalid points first, because a file may hold fewer lines than
        // its header announces. The points read fill the grid from the front and the rest stays
        // invalid.
        points.assign(std::size_t(width) * height, InvalidPoint);
    }
    // Without a header a first line of numbers is already a point; one of text is a title.
    Point3d point = InvalidPoint;
    // "1 2 3" or "NaN" as the first line is kept for the loop below; a title is passed over, and
    // the loop starts with the second line.
    bool pending = !hasHeader && ParseAscPoint(line, point) != AscLine::NoPoint;
    std::size_t next = 0;
    // The order of the test matters: while a line is pending, the read is skipped, which would
    // otherwise overwrite it.
    while (pending || ReadNextAscLine(in, line, lastEnd)) {
        pending = false;
        // A "NaN" line does not write to the point, so without this it would repeat the previous
        // one.
        point = InvalidPoint;
        const AscLine kind = ParseAscPoint(line, point);
        if (kind == AscLine::NoPoint)
            throw ExceptionImpl(InvalidFormat);
        valid += kind == AscLine::Measured;
        if (!hasHeader) {
            // No header has limited the size here, so the growing list is held to MaxPoints
            // itself.
            if (points.size() >= MaxPoints)
                throw ExceptionImpl("Invalid point cloud dimmentions");
            points.push_back(point);
        } else if (next < points.size()) {
            points[next++] = point;
        } else {
            throw ExceptionImpl(CountMismatch);
        }
    }
    // A last line without its line feed before the header's count is reached was cut short.
    if (hasHeader && lastEnd == LineEnd::EndOfFile && next < points.size())
        throw ExceptionImpl(InvalidFormat + std::string(": the file ends inside its last line"));
    if (!hasHeader) {
        // Reached with a file that holds nothing but a title line.
        if (points.empty())
            throw ExceptionImpl(InvalidFormat);
        // Without a header the grid's shape is unknown, so the points become a single row. The
        // limit of MaxPoints makes the count fit 32 bits.
        width = static_cast<std::uint32_t>(points.size());
        height = 1;
    }
    replaceGrid(width, height, std::move(points), valid);
}

void PointCloudImpl::LoadAsBIN(const std::string& path, bool withIntensity)
{
    std::ifstream in = OpenForReading(path);
    const std::uint64_t fileSize = FileSize(in);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ReadBinaryHeader(in, fileSize, width, height);
    const std::size_t recordSize = 3 * sizeof(double) + (withIntensity ? sizeof(std::uint16_t) : 0);
    const std::uint64_t count = std::uint64_t(width) * height;
    // The size has to match to the byte, while LoadAsPCM tolerates a few trailing ones. The
    // product cannot overflow, since count is at most MaxPoints.
    if (fileSize - BinHeaderSize != count * recordSize)
        throw ExceptionImpl(CountMismatch);

    std::vector<Point3d> points(count);
    std::vector<std::uint16_t> intensity(withIntensity ? count : 0);
    std::vector<char> records(width * recordSize);
    long long valid = 0;
    for (std::size_t row = 0; row < height; ++row) {
        ReadBytes(in, records.data(), records.size());
        for (std::size_t column = 0; column < width; ++column) {
            const char* record = records.data() + column * recordSize;
            double xyz[3];
            // Copied rather than read through a double pointer: with 26-byte records the second
            // one starts at offset 26, which is not aligned for a double.
            std::memcpy(xyz, record, sizeof xyz);
            Point3d& point = points[row * width + column];
            point.x = static_cast<float>(xyz[0]);
            point.y = static_cast<float>(xyz[1]);
            point.z = static_cast<float>(xyz[2]);
            // Tested after narrowing to float, so it judges the value the cloud will hold.
            valid += point.z != -1.0f;
            if (withIntensity)
                std::memcpy(&intensity[row * width + column], record + sizeof xyz, sizeof(std::uint16_t));
        }
    }
    // The texture is complete before it is assigned, and replaceGrid only moves data, so texture
    // and points change together or not at all. Without intensities the cloud keeps the texture it
    // had.
    if (withIntensity) {
        auto texture = std::make_shared<FrameFlyCapImpl>(width, height, FlyCapture2::PIXEL_FORMAT_RAW16, nullptr);
        texture->SetDataBuffer(intensity.data(), intensity.size() * sizeof(std::uint16_t));
        texture_ = texture;
    }
    replaceGrid(width, height, std::move(points), valid);
}

} // namespace qor
