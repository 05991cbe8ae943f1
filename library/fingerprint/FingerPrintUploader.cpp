#include "library/fingerprint/FingerPrintUploader.h"

FingerPrintUploader::FingerPrintUploader(const wchar_t*) {}
FingerPrintUploader::~FingerPrintUploader() {}
FingerPrintUploader& FingerPrintUploader::Instance()
{
    static FingerPrintUploader instance;
    return instance;
}
void FingerPrintUploader::Queue(uint64_t, const wchar_t*, int32_t, const wchar_t*, const wchar_t*) {}
bool FingerPrintUploader::ReadFingerPrint(uint64_t, FingerPrint4InOne&) { return false; }
void FingerPrintUploader::Shutdown() {}
size_t FingerPrintUploader::QueuedCount() { return 0; }
void FingerPrintUploader::AppendRecord(XMem&, const FingerPrintUploadEntry&, const FingerPrint4InOne&) {}
void FingerPrintUploader::UploadThread(XEvent&) {}
bool FingerPrintUploader::OpenReader() { return false; }
void FingerPrintUploader::SendBatch(XMem&, XEvent&, uint64_t) {}
