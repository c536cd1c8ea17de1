/*
 * Decodes the sensor database's calibration block into a transform and two intrinsic blocks, or
 * fills in built-in intrinsics on construction. Both Load overloads insist on the exact block size
 * and go through DecodeBlock, which builds a separate record that is assigned only when complete.
 * The block layout is expressed purely by the order of the TakeValue calls, each of which moves
 * the read pointer by one double.
 */
#include "settings/CalibrationDataImpl.h"

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"
#include "settings/LittleEndian.h"

namespace qor {

namespace {

constexpr const char* LOAD_ERROR = "Cannot load Calibration Data file!";

// The integer part of a stored tail value, truncated toward zero to 32 bits, low 16 bits kept.
// Values outside the 32-bit range (and NaN) give 0.
std::uint16_t TailValue(double stored)
{
    // The bounds are exclusive because truncation follows: -2147483648.5 still becomes a valid
    // -2147483648. The negated form also catches NaN, for which both comparisons are false.
    if (!(stored > -2147483649.0 && stored < 2147483648.0))
        return 0;
    // Going through a signed 32-bit value keeps the conversion defined: 70000.9 becomes 70000 and
    // then 4464, and -1.7 becomes -1 and then 65535.
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(stored));
}

// Takes twelve doubles, 96 bytes, in stored order; reordering these lines changes the format read.
// The caller must have checked the length.
void DecodeParameterBlock(SCalibrationParameterBlock& block, const unsigned char* p)
{
    block.fx = TakeValue<double>(p);
    block.fy = TakeValue<double>(p);
    block.cx = TakeValue<double>(p);
    block.cy = TakeValue<double>(p);
    block.k1 = TakeValue<double>(p);
    block.k2 = TakeValue<double>(p);
    block.p1 = TakeValue<double>(p);
    block.p2 = TakeValue<double>(p);
    block.k3 = TakeValue<double>(p);
    block.skew = TakeValue<double>(p);
    block.tail0 = TailValue(TakeValue<double>(p));
    block.tail1 = TailValue(TakeValue<double>(p));
}

// Decodes a whole 288-byte block into a new record, so that a caller only takes it over complete.
CalibrationDataImpl DecodeBlock(unsigned char* p)
{
    CalibrationDataImpl record;
    const unsigned char* transform = p;
    for (double& value : record.R)
        value = TakeValue<double>(transform);
    for (double& value : record.t)
        value = TakeValue<double>(transform);
    // R takes 72 bytes and t 24, so the intrinsic blocks start at byte 96. The first call moves
    // the pointer to 192 for the projector.
    unsigned char* blocks = p + sizeof record.R + sizeof record.t;
    CalibrationDataImpl::ReadCalibrationParameterBlock(record.camera, blocks);
    CalibrationDataImpl::ReadCalibrationParameterBlock(record.projector, blocks);
    return record;
}

} // namespace

CalibrationDataImpl::CalibrationDataImpl()
{
    Round();
}

void CalibrationDataImpl::Round()
{
    camera.fx = 3279.84946;
    camera.fy = 3278.55822;
    camera.cx = 1086.38781;
    camera.cy = 521.61326;
    camera.k1 = -0.11164;
    camera.k2 = camera.p1 = camera.p2 = camera.k3 = camera.skew = 0.0;

    projector.fx = 1385.00129;
    projector.fy = 1392.56332;
    projector.cx = 335.68756;
    projector.cy = 260.37306;
    projector.k1 = 1.04729;
    projector.k2 = projector.p1 = projector.p2 = projector.k3 = 0.0;
}

void CalibrationDataImpl::Load(std::ifstream& in, int size)
{
    unsigned char block[BLOCK_SIZE];
    // The size is compared first, so a wrong one throws before anything is read from the stream.
    if (size != BLOCK_SIZE || !in.read(reinterpret_cast<char*>(block), BLOCK_SIZE))
        throw ExceptionImpl(LOAD_ERROR);
    *this = DecodeBlock(block);
}

void CalibrationDataImpl::Load(unsigned char*& p, int size)
{
    if (size != BLOCK_SIZE) {
        SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "Couldn't load calib Data");
        throw ExceptionImpl(LOAD_ERROR);
    }
    *this = DecodeBlock(p);
    // DecodeBlock works on its own copy of the pointer, so the caller's pointer moves only here,
    // after success.
    p += BLOCK_SIZE;
}

void CalibrationDataImpl::ReadCalibrationParameterBlock(SCalibrationParameterBlock& block, std::ifstream& in)
{
    unsigned char bytes[PARAMETER_BLOCK_SIZE];
    // A short read leaves the parameter block as it was; the caller can tell only from the
    // stream's state.
    if (in.read(reinterpret_cast<char*>(bytes), PARAMETER_BLOCK_SIZE))
        DecodeParameterBlock(block, bytes);
}

int CalibrationDataImpl::ReadCalibrationParameterBlock(SCalibrationParameterBlock& block, unsigned char*& p)
{
    DecodeParameterBlock(block, p);
    p += PARAMETER_BLOCK_SIZE;
    return PARAMETER_BLOCK_SIZE;
}

} // namespace qor
