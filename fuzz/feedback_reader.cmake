# "congestion-feedback" read straight from the data channel's text, checked against the tree.
quendix_add_fuzzer(fuzz_feedback_reader SOURCES FeedbackReaderFuzz.cpp
  LIBS quendix_host_agent)
