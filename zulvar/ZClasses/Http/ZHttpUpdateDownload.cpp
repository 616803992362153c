// The update transport's resumable download: the body streams through one
// 256 KiB buffer into the destination file with positional writes. A 206
// answer to a ranged request appends at the resume offset once its
// Content-Range names that offset; a 200 rewrites the file from the start.
// A failed download leaves what was already written.
#include <cstdint>
#include <new>

#include "ZClasses/Async/ZPrivateLoop.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZUpdateTransport.h"
#include "ZClasses/Http/ZUpdateTransportJobs.h"
#include "ZClasses/Platform/ZPlatformFile.h"

namespace zulvar {

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Builds the exact start it expects and compares without regard to case, then reads the total
// after the last slash. With resumeOffset 100, "bytes 100-199/200" matches "bytes 100-" and gives
// 200, while "bytes 0-199/200" is refused. On refusal *totalSize keeps its old value.
bool ParseDownloadContentRange(const ZString& raw, int64_t resumeOffset, int64_t* totalSize) {
  ZString range(raw);
  range.Trim();
  ZString prefix("bytes ");
  prefix.Append(ZString::FromUInt64(static_cast<uint64_t>(resumeOffset > 0 ? resumeOffset : 0)));
  prefix.AppendChar('-');
  const int n = prefix.Length();
  if (range.Length() <= n) return false;
  ZString head = range.Left(n);
  if (head.CompareNoCase(prefix.Data()) != 0) return false;
  if (!IsDigit(range.At(n))) return false;
  const int slash = range.ReverseFind('/');
  if (slash < n) return false;
  ZString total = range.MidFrom(slash + 1);
  total.Trim();
  if (total.IsEmpty()) return false;
  // A star means the server does not know the full size. It is accepted, and -1 makes
  // OnDownloadHeaders skip its limit check on the total.
  if (total.Compare("*") == 0) {
    *totalSize = -1;
    return true;
  }
  uint64_t value = 0;
  for (int i = 0; i < total.Length(); i++) {
    const char c = total.At(i);
    if (!IsDigit(c)) return false;
    // A total past int64 cannot describe a file: refused like garbage.
    if (value > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *totalSize = static_cast<int64_t>(value);
  return true;
}

namespace {

void Fail(UpdateDownloadJob* job, const char* error) {
  job->failed = true;
  job->error = error;
}

// Loops because a write may take fewer bytes than asked; a result of 0 counts as failure, or the
// loop would never end. The counters move only once the whole buffer is written, so after a
// failure a further flush starts again at the same file offset. No error text is set here;
// PerformDownload fills in "write failed".
bool FlushDownloadBuffer(UpdateDownloadJob* job) {
  int32_t done = 0;
  while (done < job->buffered) {
    const int n = WriteFileAt(job->file, job->buffer + done, job->buffered - done, job->written + done);
    if (n <= 0) {
      job->failed = true;
      return false;
    }
    done += n;
  }
  job->written += job->buffered;
  job->buffered = 0;
  return true;
}

bool OpenDestination(UpdateDownloadJob* job, bool append) {
  job->append = append;
  const int flags = kOpenWrite | kOpenCreate | (append ? 0 : kOpenTruncate);
  job->file = OpenFilePath(job->destination, flags);
  if (job->file < 0) {
    job->file = -1;
    Fail(job, "cannot open destination");
    return false;
  }
  // written is a file offset, not a count of received bytes: it starts at the resume offset, so
  // the size limit and the progress include the part already on disk.
  job->written = append ? job->resumeOffset : 0;
  return true;
}

bool OnDownloadHeaders(ZHttpResponse* response, void* user) {
  auto* job = static_cast<UpdateDownloadJob*>(user);
  job->status = response->status;
  job->etag = response->etag;
  job->headersSeen = true;
  if (response->status == 200) {
    if (response->contentLength >= 0) job->totalSize = response->contentLength;
    // Checked before OpenDestination, because opening for a 200 truncates: a refused size leaves
    // the existing file as it was.
    if (job->maxSize > 0 && response->contentLength > job->maxSize) {
      Fail(job, "download exceeded max size");
      return false;
    }
    return OpenDestination(job, false);
  }
  if (response->status == 206) {
    // Without a resume offset no Range header was sent, so a partial answer has no place in the
    // file.
    if (job->resumeOffset <= 0) {
      Fail(job, "unexpected 206 response");
      return false;
    }
    if (!ParseDownloadContentRange(response->contentRange, job->resumeOffset, &job->totalSize)) {
      Fail(job, "invalid Content-Range");
      return false;
    }
    // The part already on disk uses up the limit. With maxSize 1000 and resumeOffset 400, a
    // contentLength of 600 passes and 601 is refused, even when the total is unknown.
    if (job->maxSize > 0 && ((job->totalSize > 0 && job->totalSize > job->maxSize) ||
                             (response->contentLength >= 0 &&
                              response->contentLength > job->maxSize - job->resumeOffset))) {
      Fail(job, "download exceeded max size");
      return false;
    }
    return OpenDestination(job, true);
  }
  // Another status, such as 404 or 416, opens no file and sets no error, so the caller gets that
  // status back from PerformDownload.
  return false;
}

bool OnDownloadData(const uint8_t* bytes, int length, void* user) {
  auto* job = static_cast<UpdateDownloadJob*>(user);
  if (job->file < 0) return false;
  if (length <= 0) return true;
  // Announced lengths may be missing, so the limit is checked again on the bytes that arrive. With
  // maxSize 1000, written 900 and buffered 50, a piece of 50 passes and one of 51 fails before any
  // of it is buffered.
  if (job->maxSize > 0 && length > job->maxSize - job->buffered - job->written) {
    Fail(job, "download exceeded max size");
    return false;
  }
  int done = 0;
  while (done < length) {
    int take = kDownloadBufferBytes - job->buffered;
    if (take > length - done) take = length - done;
    for (int i = 0; i < take; i++) job->buffer[job->buffered + i] = bytes[done + i];
    job->buffered += take;
    done += take;
    if (job->buffered == kDownloadBufferBytes && !FlushDownloadBuffer(job)) return false;
  }
  // The progress figure counts bytes still in the buffer, so it can run ahead of what is in the
  // file.
  if (job->progress) job->progress(job->written + job->buffered, job->totalSize, job->progressUser);
  return true;
}

void PerformDownload(UpdateDownloadJob* job) {
  ZHttpClient* client = new (std::nothrow) ZHttpClient(job->loop);
  if (!client) {
    job->error = "transport failure";
    return;
  }
  ConfigureUpdateClient(client, job->userAgent, job->allowInsecure);
  client->options.onHeaders = OnDownloadHeaders;
  client->options.onData = OnDownloadData;
  client->options.callbackUser = job;
  // Asks for everything from the offset on, such as "bytes=400-". If-Range makes a server whose
  // file has changed send a whole 200 instead of a 206, and OnDownloadHeaders then rewrites the
  // file from the start.
  if (job->resumeOffset > 0) {
    ZString range("Range: bytes=");
    range.Append(ZString::FromUInt64(static_cast<uint64_t>(job->resumeOffset)));
    range.AppendChar('-');
    client->AddHeader(range.Data());
    if (!job->ifRange.IsEmpty()) {
      ZString line("If-Range: ");
      line.Append(job->ifRange);
      client->AddHeader(line.Data());
    }
  }
  ZHttpResponse* response = new (std::nothrow) ZHttpResponse();
  bool ok = false;
  if (response) {
    const ZString url = ClientUrl(job->url);
    ok = client->Get(url.Data(), response, job->timeoutMs > 0 ? static_cast<uint32_t>(job->timeoutMs) : 0);
  }
  // Runs after a failed transfer too, so the last partly filled buffer still reaches the file and
  // a later resume can go on from there. It must come before the sync and close.
  FlushDownloadBuffer(job);
  if (job->file >= 0) {
    if (!SyncFileHandle(job->file)) job->failed = true;
    CloseFileHandle(job->file);
    job->file = -1;
  }
  const bool okStatus = job->status == 200 || job->status == 206;
  // A local failure outranks whatever the server said, so a 200 whose write or sync failed is
  // reported as -1. An error text set earlier, such as the size limit's, is kept.
  if (job->failed) {
    job->status = -1;
    if (job->error.IsEmpty()) job->error = "write failed";
  } else if (ok) {
    if (response->truncated && okStatus) {
      job->status = -1;
      job->error = "truncated response";
    }
  } else if (!job->headersSeen) {
    job->status = -1;
    job->error = "transport failure";
  } else if (okStatus) {
    // The headers promised a body but the transfer failed, so 200 or 206 must not reach the caller
    // as success. A failed 404 stays 404.
    job->status = -1;
    job->error = "truncated response";
  }
  delete response;
  delete client;
}

void DownloadWork(ZEventLoop* loop, void* arg) {
  auto* job = static_cast<UpdateDownloadJob*>(arg);
  job->loop = loop;
  PerformDownload(job);
}

}  // namespace

int ZHttpUpdateTransport::Download(const char* url, const char* destination, int64_t resumeOffset,
                                   const char* ifRange, ZString* etag, int64_t* totalSize, ZUpdateProgress progress,
                                   void* user) {
  return DownloadLimited(url, destination, resumeOffset, ifRange, -1, etag, totalSize, progress, user);
}

int ZHttpUpdateTransport::DownloadLimited(const char* url, const char* destination, int64_t resumeOffset,
                                          const char* ifRange, int64_t maxSize, ZString* etag, int64_t* totalSize,
                                          ZUpdateProgress progress, void* user) {
  // The outputs are reset before the first check, so an early return leaves no values from an
  // earlier call.
  if (etag) *etag = ZString();
  if (totalSize) *totalSize = -1;
  lastError = ZString();
  if (!url || !*url || !destination || !*destination) return -1;
  if (!allowInsecure && !IsHttpsUrl(url)) {
    lastError = "https required";
    return -1;
  }
  auto* buffer = static_cast<uint8_t*>(ZAlloc(kDownloadBufferBytes));
  if (!buffer) return -1;
  UpdateDownloadJob job;
  job.url = url;
  job.destination = destination;
  job.resumeOffset = resumeOffset > 0 ? resumeOffset : 0;
  job.maxSize = maxSize;
  job.ifRange = ifRange ? ifRange : "";
  job.progress = progress;
  job.progressUser = user;
  job.timeoutMs = downloadTimeoutMs;
  job.userAgent = userAgent;
  job.allowInsecure = allowInsecure != 0;
  job.buffer = buffer;
  // job lives on this stack and its buffer is freed right below, so DownloadWork must have ended
  // when this call returns.
  if (!ZRunOnPrivateLoop(DownloadWork, &job, kUpdateCoroutineStack)) {
    job.error = "spawn failed";
    job.status = -1;
  }
  ZFree(buffer);
  // Copied on failure as well, so a caller can keep the etag of a broken download for the If-Range
  // of its next try.
  if (etag) *etag = job.etag;
  if (totalSize) *totalSize = job.totalSize;
  lastError = job.error;
  return job.status;
}

}  // namespace zulvar
