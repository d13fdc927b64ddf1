#pragma once

#include <algorithm>

// Geometry and small texts shared by the card pages (Settings, Security, Identity, Account,
// Updates, About) and the history pages.
namespace quendix::ui {

struct CardColumn {
  float cw;  // card width
  float iw;  // inner width
  float R;   // inner right
  float T;   // value column
  float cx;  // inner centre
};

inline CardColumn cardColumn(float clientWidth) {
  CardColumn k{};
  k.cw = std::min(720.0f, clientWidth - 276);
  k.iw = k.cw - 56;
  k.R = 276 + k.iw;
  k.T = 276 + 0.35f * k.iw;
  k.cx = 276 + k.iw / 2;
  return k;
}

}  // namespace quendix::ui
