#include "reconstruction/PointTextWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <vector>

#include <omp.h>

namespace qor {

namespace {

// Points per band, and bands formatted side by side as one batch: a batch's text is some 30 MB.
constexpr long long kBandPoints = 16384;
constexpr long long kBatchBands = 64;
// The longest number a field holds: the largest float in fixed notation with four decimals and a
// sign (46 characters), with room to spare.
constexpr std::size_t kLongestField = 48;

// Beyond this the integer road's units would not fit 64 bits; std::to_chars takes over.
constexpr double kLargestScaled = 1e17;

// Fixed notation with four decimals, the digits and rounding of printf's "%.4f" (the exact value
// rounded, ties to even; a sign for every negative number, zero included). A float times 10000
// is exact in a double (24 + 14 bits), so its rounding is exact too.
char* PutFixed4(char* at, float value)
{
    const double scaled = std::fabs(double(value) * 10000.0);
    if (!(scaled < kLargestScaled))
        return std::to_chars(at, at + kLongestField, double(value), std::chars_format::fixed, 4).ptr;
    const double below = std::floor(scaled);
    const double rest = scaled - below;
    auto units = static_cast<std::uint64_t>(below);
    units += rest > 0.5 || (rest == 0.5 && units % 2 == 1);
    if (std::signbit(value))
        *at++ = '-';
    at = std::to_chars(at, at + kLongestField, units / 10000).ptr;
    auto decimals = static_cast<unsigned>(units % 10000);
    for (int digit = 4; digit > 0; --digit, decimals /= 10)
        at[digit] = char('0' + decimals % 10);
    at[0] = '.';
    return at + 5;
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
    const long long batches = (bands + kBatchBands - 1) / kBatchBands;
    // Two batches of texts: one is written while the other is formatted.
    std::vector<std::string> texts(std::size_t(2 * kBatchBands));
    const auto textOf = [&](long long band) -> std::string& { return texts[std::size_t(band % (2 * kBatchBands))]; };
    const auto writeBatch = [&](long long batch) {
        for (long long band = batch * kBatchBands; band < std::min(bands, (batch + 1) * kBatchBands); ++band)
            out.write(textOf(band).data(), static_cast<std::streamsize>(textOf(band).size()));
    };
    FirstError error;
    // Batch after batch, one thread writes the batch before while the others start formatting; the
    // writer then joins them. The barrier at the end of each batch keeps a text from being formatted
    // again before it was written.
#pragma omp parallel num_threads(threads > 0 ? threads : omp_get_max_threads())
    for (long long batch = 0; batch < batches; ++batch) {
#pragma omp single nowait
        if (batch > 0)
            error.Run([&] { writeBatch(batch - 1); });
#pragma omp for schedule(dynamic, 1)
        for (long long band = batch * kBatchBands; band < std::min(bands, (batch + 1) * kBatchBands); ++band) {
            error.Run([&] {
                std::string& text = textOf(band);
                text.clear();
                Format(band * kBandPoints, std::min(points, (band + 1) * kBandPoints), text);
            });
        }
    }
    error.Rethrow();
    if (batches > 0)
        writeBatch(batches - 1);
}

} // namespace qor
