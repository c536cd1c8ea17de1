// Loads and stores of CV_8U mask values as lanes of wider integers, for the vectorised stages.
// Included once per instruction set inside the Highway target loop of the including file.
#if defined(QOR_MASK_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QOR_MASK_LANES_INL_H_
#undef QOR_MASK_LANES_INL_H_
#else
#define QOR_MASK_LANES_INL_H_
#endif

#include <cstdint>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qor {
namespace HWY_NAMESPACE {

// The mask values of the lanes of d, widened.
template <class D> HWY_INLINE hwy::HWY_NAMESPACE::Vec<D> LoadMask(D d, const std::uint8_t* mask)
{
    namespace hn = hwy::HWY_NAMESPACE;
    return hn::PromoteTo(d, hn::LoadU(hn::Rebind<std::uint8_t, D>(), mask));
}

// Stores lanes holding 0 to 255 as mask values.
template <class D> HWY_INLINE void StoreMask(D /* d */, hwy::HWY_NAMESPACE::Vec<D> value, std::uint8_t* mask)
{
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::Rebind<std::uint8_t, D> d8;
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(hn::RebindToSigned<D>(), value)), d8, mask);
}

} // namespace HWY_NAMESPACE
} // namespace qor
HWY_AFTER_NAMESPACE();

#endif
