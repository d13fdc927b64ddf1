# The encode pass: conversion, softening, per-target admission, gates, x264 and the queue.
list(APPEND QX_SOURCES
  EncodePass.cpp
  RfCapStep.cpp)
