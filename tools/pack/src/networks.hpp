// The pack's networks, built as Graphs with seeded weights. Sizes come from
// the config records, so the default and the tiny pack share one builder per
// architecture.
#pragma once

#include <cstdint>

#include "graph.hpp"

namespace velkora::pack {

// rows x width input, `layers` linear width-to-width layers with relu.
// Input "x" [rows, width] float32, output "y".
Graph buildPeak(std::uint64_t seed, std::int64_t rows, std::int64_t width, std::int64_t layers);

struct ImageConfig {
  std::int64_t resolution = 224;
  std::int64_t channelDivisor = 1;  // every channel count divided by this (at least 8 kept)
  std::int64_t classes = 1000;
};

// MobileNetV3-Large: input "image" [1, 3, R, R], output "logits" [1, classes].
Graph buildMobileNetV3(std::uint64_t seed, const ImageConfig& config);
// ResNet-50 (bottleneck blocks 3, 4, 6, 3): input "image", output "logits".
Graph buildResNet50(std::uint64_t seed, const ImageConfig& config);
// DeepLabV3 on a MobileNetV3-Large backbone at output stride 16 (dilated last
// stage), ASPP rates 6, 12, 18 on the 16x-reduced features, bilinear upsampling
// to the input size: input "image", output "out" [1, classes, R, R].
Graph buildDeepLabV3(std::uint64_t seed, const ImageConfig& config, std::int64_t asppChannels);

struct EncoderConfig {
  std::int64_t vocab = 50265;
  std::int64_t dim = 768;
  std::int64_t layers = 12;
  std::int64_t heads = 12;
  std::int64_t ffn = 3072;
  std::int64_t tokens = 128;
};
// A post-norm transformer text encoder with learned positions: inputs
// "input_ids" and "attention_mask" int32 [1, T], output "embedding" [1, dim]
// (the first token's final hidden state).
Graph buildEncoder(std::uint64_t seed, const EncoderConfig& config);

struct DecoderConfig {
  std::int64_t vocab = 16384;
  std::int64_t dim = 512;
  std::int64_t layers = 8;
  std::int64_t heads = 8;
  std::int64_t kvHeads = 2;
  std::int64_t ffn = 1408;
};
// A pre-norm decoder language model (RMS norm, rotary positions, grouped
// heads, SiLU-gated MLP, untied output head). Prefill: "input_ids" int32
// [1, tokens] -> "logits" [1, tokens, vocab], causal. Decode (past > 0): one
// token after `past` cached positions; inputs "input_ids" [1, 1] then
// "past_key_<l>" and "past_value_<l>" [1, kvHeads, past, dim / heads] per
// layer, output "logits" [1, 1, vocab].
Graph buildDecoder(std::uint64_t seed, const DecoderConfig& config, std::int64_t tokens, std::int64_t past);

}  // namespace velkora::pack
