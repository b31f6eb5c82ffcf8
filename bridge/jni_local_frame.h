#pragma once
// A frame of local references for code that calls into Java from a library
// thread.

#include <jni.h>

#include "jni_exceptions.h"

namespace tavimj {

// Every local reference made inside the frame is dropped when it ends, so a
// thread that handles many events during one attachment does not collect
// them.
class LocalFrame {
public:
    explicit LocalFrame(JNIEnv* env, jint capacity = 8) : env_(env), pushed_(env->PushLocalFrame(capacity) == JNI_OK) {
        if (!pushed_) clearPendingException(env, "no room for local references");
    }
    ~LocalFrame() {
        if (pushed_) env_->PopLocalFrame(nullptr);
    }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

    bool pushed() const { return pushed_; }

private:
    JNIEnv* env_;
    bool pushed_;
};

}  // namespace tavimj
