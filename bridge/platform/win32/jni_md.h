/*
 * The machine-dependent part of <jni.h> for Windows x86-64, used when the
 * bridge is cross-built: the JDK on the build machine brings only the part
 * for its own platform. This folder comes before the JDK's include folders,
 * so the JDK's <jni.h> includes this file.
 *
 * The types follow the Windows JNI ABI: jint is a 32-bit long (long is 32
 * bits on Windows), jlong a 64-bit integer, jbyte a signed char. The native
 * methods are exported from the DLL; __stdcall is what a JVM on 32-bit
 * Windows calls them with and has no effect on x86-64.
 */
#ifndef TAVIMJ_WIN32_JNI_MD_H
#define TAVIMJ_WIN32_JNI_MD_H

#ifndef _WIN32
#error "this jni_md.h is for Windows builds only"
#endif

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif /* TAVIMJ_WIN32_JNI_MD_H */
