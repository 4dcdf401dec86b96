/*
 * Names the 16-bit event kinds the program uses, the same width as the kind field that events read
 * and write. It also declares marker_tag, whose body in event.cpp builds the two-element tag ["t",
 * "tavrin-device"].
 */
#pragma once
#include <cstdint>

#include "tavrin/primitives/event.hpp"

namespace tavrin::primitives::kinds {

inline constexpr std::uint16_t kSeal = 13;
inline constexpr std::uint16_t kGiftWrap = 1059;
inline constexpr std::uint16_t kCuratorList = 30100;
inline constexpr std::uint16_t kAudit = 31000;
inline constexpr std::uint16_t kRequest = 31111;
inline constexpr std::uint16_t kGrant = 31112;
inline constexpr std::uint16_t kClause = 31113;
inline constexpr std::uint16_t kStatus = 31114;
inline constexpr std::uint16_t kUsageSync = 31115;
inline constexpr std::uint16_t kRelease = 31116;
inline constexpr std::uint16_t kPairOffer = 31117;

// ["t", "tavrin-device"]
Tag marker_tag();

}  // namespace tavrin::primitives::kinds
