// The body of a recording's worker thread: sets up COM, Media Foundation,
// both capture streams and the writer, reports the outcome to the waiting
// Start, moves captured audio through the mixer until asked to stop, then
// writes the rest, finalises the file and releases everything it opened.
// Nothing slow runs on it once the recording runs: the file is written by
// the writer queue's thread, and devices are opened again on helper threads.
#pragma once

#include <chrono>
#include <future>

#include "base/status.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/signal/mixer.h"

// The longest the worker sleeps between two services of the streams.
inline constexpr std::chrono::milliseconds kCaptureWakeInterval{100};

// Fulfils `setup_result` exactly once, after the setup, with its status.
void RunWorker(CaptureSession* session, std::promise<Hresult> setup_result);

enum class CaptureSource { kMicrophone, kApp };

// Hands every packet the stream has waiting to the mixer as audio of
// `source`: silence for packets flagged silent or without data. Stops at the
// first failing call and returns its status (kDeviceInvalidated when the
// device is gone).
Hresult DrainCapture(CaptureStream& capture, Mixer& mixer, CaptureSource source);
