#include "reconstruction/PointTextWriter.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>

#include <omp.h>

namespace qor {

namespace {

// Points per band: large enough to keep the threads apart, small enough that the bands of all
// threads stay a few megabytes.
constexpr long long kBandPoints = 16384;
// The longest number a field holds: the largest float in fixed notation with four decimals and a
// sign (46 characters), with room to spare.
constexpr std::size_t kLongestField = 48;

char* PutFixed4(char* at, float value)
{
    return std::to_chars(at, at + kLongestField, double(value), std::chars_format::fixed, 4).ptr;
}

char* PutUnsigned(char* at, std::uint16_t value)
{
    return std::to_chars(at, at + kLongestField, value).ptr;
}

// Keeps the first error of the threads of a parallel region and tells the others to stop.
class FirstError {
public:
    template <class Step> void Run(Step&& step)
    {
        if (failed())
            return;
        try {
            step();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!error_)
                error_ = std::current_exception();
        }
    }
    void Rethrow() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    bool failed()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return error_ != nullptr;
    }

    std::mutex mutex_;
    std::exception_ptr error_;
};

} // namespace

PointTextWriter::PointTextWriter(const IPointCloud& cloud, PointTextLayout layout, PointTextColumns columns)
    : cloud_(cloud), layout_(std::move(layout)), columns_(columns)
{
}

std::size_t PointTextWriter::longestLine() const
{
    return (layout_.fields.size() + 1) * (kLongestField + 1);
}

char* PointTextWriter::putFields(char* at, const Point3d& point, long long index) const
{
    const std::string& fields = layout_.fields;
    for (std::size_t field = 0; field < fields.size(); ++field) {
        if (field > 0 && !layout_.tabAfterLastField)
            *at++ = '\t';
        switch (fields[field]) {
        case 'X':
            at = PutFixed4(at, point.x);
            break;
        case 'Y':
            at = PutFixed4(at, point.y);
            break;
        case 'Z':
            at = PutFixed4(at, point.z);
            break;
        case 'I':
            if (columns_.intensities)
                at = PutUnsigned(at, columns_.intensities[index]);
            break;
        case 'C':
            if (columns_.confidences)
                at = PutFixed4(at, columns_.confidences[index]);
            break;
        default:
            break;
        }
        if (layout_.tabAfterLastField)
            *at++ = '\t';
    }
    return at;
}

void PointTextWriter::Format(long long first, long long last, std::string& text) const
{
    const std::size_t longest = longestLine();
    std::size_t used = text.size();
    for (long long index = first; index < last; ++index) {
        const Point3d point = cloud_.GetPoint(index);
        const bool measured = layout_.isMeasured(point);
        if (!measured && layout_.unmeasured == UnmeasuredPoint::LeftOut)
            continue;
        if (text.size() - used < longest)
            text.resize(std::max(2 * text.size(), used + longest));
        char* const start = &text[used];
        char* at = start;
        if (!measured && layout_.unmeasured == UnmeasuredPoint::NaNLine)
            at = std::copy_n("NaN", 3, at);
        else
            at = putFields(at, point, index);
        *at++ = '\n';
        used += std::size_t(at - start);
    }
    text.resize(used);
}

void PointTextWriter::Write(std::ostream& out, int threads) const
{
    const long long points = static_cast<long long>(cloud_.GetWidth()) * cloud_.GetHeight();
    const long long bands = (points + kBandPoints - 1) / kBandPoints;
    FirstError error;
    // Each thread formats a band into its own buffer and writes it in its turn, while the other
    // threads format the bands after it.
#pragma omp parallel num_threads(threads > 0 ? threads : omp_get_max_threads())
    {
        std::string text;
#pragma omp for ordered schedule(dynamic, 1)
        for (long long band = 0; band < bands; ++band) {
            error.Run([&] {
                text.clear();
                Format(band * kBandPoints, std::min(points, (band + 1) * kBandPoints), text);
            });
#pragma omp ordered
            error.Run([&] { out.write(text.data(), static_cast<std::streamsize>(text.size())); });
        }
    }
    error.Rethrow();
}

} // namespace qor
