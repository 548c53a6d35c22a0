/*
 * Describes a float stream as a format pod, taking the channel map from the caller, else from a
 * fixed table, else from numbered auxiliary channels.
 */
#include "platform/pipewire/pw_format.h"

#include <spa/param/audio/format-utils.h>

namespace platform::pipewire {
namespace {

// The layouts the daemon itself uses for channel counts without positions.
constexpr std::uint32_t kLayouts[8][8] = {
    {SPA_AUDIO_CHANNEL_MONO},
    {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR},
    {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_LFE},
    {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
    {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_RL,
     SPA_AUDIO_CHANNEL_RR},
    {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
     SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
    {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
     SPA_AUDIO_CHANNEL_RC, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
    {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
     SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
};
// Must not exceed the rows of kLayouts, because the channel count minus one picks the row.
constexpr std::uint32_t kMaxLayoutChannels = 8;

}  // namespace

const spa_pod* BuildFloatFormat(spa_pod_builder* builder, std::uint32_t rateHz,
                                std::uint32_t channels,
                                const std::vector<std::uint32_t>& positions) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rateHz;
  // The position array has this many entries, so the cap keeps the loops below inside it.
  info.channels = channels < SPA_AUDIO_MAX_CHANNELS ? channels : SPA_AUDIO_MAX_CHANNELS;
  // A list of any other length is ignored as a whole: two positions for six channels select the
  // six-channel row, kLayouts[5].
  if (positions.size() == info.channels) {
    for (std::uint32_t i = 0; i < info.channels; ++i) info.position[i] = positions[i];
  } else if (info.channels >= 1 && info.channels <= kMaxLayoutChannels) {
    for (std::uint32_t i = 0; i < info.channels; ++i) {
      info.position[i] = kLayouts[info.channels - 1][i];
    }
  } else {
    // Zero channels also end up here if positions were given, and the loop then writes nothing.
    for (std::uint32_t i = 0; i < info.channels; ++i) info.position[i] = SPA_AUDIO_CHANNEL_AUX0 + i;
  }
  // The pod lies in the builder's memory, so it is valid only as long as that buffer.
  return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

}  // namespace platform::pipewire
