// The JNI exports of libqxui: the methods of class JavaQX (java/JavaQX.java,
// whose generated header declares every function defined here).
//
// Contract:
// - The entry points run the controller on the calling Java thread; every
//   other function may run on any Java thread at any time, also while no
//   session runs, and only copies shared values (guistate.h,
//   session_values.h) before it calls into Java.
// - Nothing here throws into Java or leaves an exception pending: a field
//   the class lacks is reported on standard output and skipped.
// - A Java string that cannot be converted refuses the call (-1).
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "JavaQX.h"
#include "controller/guistate.h"
#include "controller/jni_args.h"
#include "controller/qxapp.h"
#include "controller/session_values.h"

namespace {

// A heap copy of a Java string's characters, or null.
char* jstring2Char(JNIEnv* env, jstring s) {
    if (!env || !s)
        return nullptr;
    const char* chars = env->GetStringUTFChars(s, nullptr);
    if (!chars) {
        fprintf(stderr, "Unable to parse ..\n");
        return nullptr;
    }
    char* copy = strdup(chars);
    env->ReleaseStringUTFChars(s, chars);
    if (!copy)
        fprintf(stderr, "Unable to parse ..\n");
    return copy;
}

// One converted argument; null when the Java side gave none.
class JavaText {
public:
    JavaText() = default;
    ~JavaText() { free(m_text); }
    JavaText(JavaText const&) = delete;
    JavaText& operator=(JavaText const&) = delete;

    // False when a string was given but could not be converted.
    bool take(JNIEnv* env, jstring s) {
        if (!s)
            return true;
        m_text = jstring2Char(env, s);
        return m_text != nullptr;
    }
    const char* get() const { return m_text; }

private:
    char* m_text = nullptr;
};

template <size_t N>
bool takeAll(JNIEnv* env, jstring const (&in)[N], JavaText (&out)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (!out[i].take(env, in[i]))
            return false;
    return true;
}

// The arguments both entry points take: home, then the nine from the log
// level to the disconnect script, which both take in the same order.
void takeShared(JavaText const& home, JavaText const* t, QxuiStdinArgs* a) {
    a->home = home.get();
    a->logLevel = t[0].get();
    a->svcLogLevel = t[1].get();
    a->proxy = t[2].get();
    a->proxyPort = t[3].get();
    a->proxyUser = t[4].get();
    a->proxyPassword = t[5].get();
    a->proxyDomain = t[6].get();
    a->connectScript = t[7].get();
    a->disconnectScript = t[8].get();
}

void printFlushed(std::string const& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// The path of the service program for the vector's entry 0.
std::string getPath2Qxsvc(const char* home) {
    char cwd[4096];
    std::string trace;
    std::string path =
        qxuiFindServiceProgram(getcwd(cwd, sizeof cwd) ? cwd : nullptr, home, &trace);
    printFlushed(trace);
    return path;
}

// Cookies and pins are ASCII; anything else is not handed to Java.
jstring asciiString(JNIEnv* env, std::optional<std::string> const& value) {
    if (!env || !value || !qxuiIsAsciiText(*value))
        return nullptr;
    jstring s = env->NewStringUTF(value->c_str());
    if (!s)
        env->ExceptionClear();
    return s;
}

jfieldID findField(JNIEnv* env, jobject obj, const char* field, const char* signature) {
    jclass cls = env->GetObjectClass(obj);
    jfieldID id = cls ? env->GetFieldID(cls, field, signature) : nullptr;
    if (!id) {
        // NoSuchFieldError is pending: no JNI call is allowed until cleared.
        env->ExceptionClear();
        printf("Invalid Field %s\n", field);
        fflush(stdout);
    }
    if (cls)
        env->DeleteLocalRef(cls);
    return id;
}

int qxjava_set_java_obj_variable(JNIEnv* env, jobject obj, const char* field, const char* value) {
    if (!field || !env || !value)
        return -1;
    jfieldID id = findField(env, obj, field, "Ljava/lang/String;");
    if (id) {
        jstring s = env->NewStringUTF(value);
        if (s) {
            env->SetObjectField(obj, id, s);
            env->DeleteLocalRef(s);
        } else {
            env->ExceptionClear();
        }
    }
    return 0;
}

int qxjava_set_java_obj_variable(JNIEnv* env, jobject obj, const char* field, int value) {
    if (!field || !env)
        return -1;
    jfieldID id = findField(env, obj, field, "I");
    if (!id)
        return -1;
    env->SetIntField(obj, id, value);
    return 1;
}

}  // namespace

JNIEXPORT jint JNICALL Java_JavaQX_qxuiMain(JNIEnv* env, jobject, jstring home, jstring host,
                                            jstring user, jstring password, jstring realm,
                                            jstring certFile, jstring logLevel,
                                            jstring svcLogLevel, jstring proxy,
                                            jstring proxyPort, jstring proxyUser,
                                            jstring proxyPassword, jstring proxyDomain,
                                            jstring connectScript, jstring disconnectScript,
                                            jstring signInUrl) {
    if (!env || !home)
        return -1;
    jstring const in[] = {home,      host,       user,          password,    realm,
                          certFile,  logLevel,   svcLogLevel,   proxy,       proxyPort,
                          proxyUser, proxyPassword, proxyDomain, connectScript,
                          disconnectScript, signInUrl};
    JavaText t[16];
    if (!takeAll(env, in, t))
        return -1;
    QxuiMainArgs a;
    takeShared(t[0], &t[6], &a);
    a.host = t[1].get();
    a.user = t[2].get();
    a.password = t[3].get();
    a.realm = t[4].get();
    a.certFile = t[5].get();
    a.signInUrl = t[15].get();
    QxuiArgv argv = qxuiBuildMainArgv(getPath2Qxsvc(a.home), a);
    return qxapp::main(static_cast<int>(argv.size()), argv.argv());
}

JNIEXPORT jint JNICALL Java_JavaQX_qxuiMainStdin(JNIEnv* env, jobject, jstring home,
                                                 jstring logLevel, jstring svcLogLevel,
                                                 jstring proxy, jstring proxyPort,
                                                 jstring proxyUser, jstring proxyPassword,
                                                 jstring proxyDomain, jstring connectScript,
                                                 jstring disconnectScript) {
    if (!env || !home)
        return -1;
    jstring const in[] = {home,      logLevel,      svcLogLevel, proxy,         proxyPort,
                          proxyUser, proxyPassword, proxyDomain, connectScript, disconnectScript};
    JavaText t[10];
    if (!takeAll(env, in, t))
        return -1;
    QxuiStdinArgs a;
    takeShared(t[0], &t[1], &a);
    QxuiArgv argv = qxuiBuildStdinArgv(getPath2Qxsvc(a.home), a);
    printFlushed(qxuiArgvTrace(argv));
    return qxapp::main(static_cast<int>(argv.size()), argv.argv());
}

JNIEXPORT jstring JNICALL Java_JavaQX_qxuiAPIGetCookies(JNIEnv* env, jobject) {
    return asciiString(env, qxsessionCookies());
}

JNIEXPORT jstring JNICALL Java_JavaQX_qxuiAPIGetCertHash(JNIEnv* env, jobject) {
    return asciiString(env, qxsessionCertHash());
}

JNIEXPORT jint JNICALL Java_JavaQX_qxuiAPIGetCfg(JNIEnv* env, jobject obj) {
    if (!env)
        return -1;
    GuiCfg cfg = qxguiSnapshotCfg();
    return qxjava_set_java_obj_variable(env, obj, "ipAddr", cfg.ipAddr);
}

JNIEXPORT jint JNICALL Java_JavaQX_qxuiAPIGetInfo(JNIEnv* env, jobject obj) {
    if (!env)
        return -1;
    GuiInfo info = qxguiSnapshotInfo();
    qxjava_set_java_obj_variable(env, obj, "bytesRx", info.bytesRx);
    qxjava_set_java_obj_variable(env, obj, "bytesTx", info.bytesTx);
    qxjava_set_java_obj_variable(env, obj, "encrType", info.encrType);
    qxjava_set_java_obj_variable(env, obj, "comprType", info.comprType);
    qxjava_set_java_obj_variable(env, obj, "qxMode", info.qxMode);
    qxjava_set_java_obj_variable(env, obj, "tunnelStatus", info.tunnelStatus);
    qxjava_set_java_obj_variable(env, obj, "tunnelState", info.tunnelState);
    qxjava_set_java_obj_variable(env, obj, "disconnectReason", info.disconnectReason);
    return 0;
}

JNIEXPORT jint JNICALL Java_JavaQX_qxuiAPIUpdateConnectionStatus(JNIEnv*, jobject, jint state,
                                                                 jint reason) {
    return qxgui_update_connection_status(state, reason);
}

JNIEXPORT jint JNICALL Java_JavaQX_qxuiAPISignOut(JNIEnv*, jobject, jboolean signOutOfGateway) {
    // The running controller sends disconnect; a controller still starting
    // sees the request when it gets there. Whether it comes during the
    // sign-in is taken first: the stop may end the sign-in (its password
    // prompt) before the gateway's sign-out would look.
    const bool duringSignIn = qxui_begin_signout(signOutOfGateway);
    if (!signOutOfGateway) {
        qxui_kill_qxsvc();
        return -1;
    }
    int result = duringSignIn ? 0 : qxui_signout_gateway();
    qxui_kill_qxsvc();
    return result;
}

JNIEXPORT jint JNICALL Java_JavaQX_qxuiAPIUploadLogs(JNIEnv*, jobject) {
    return qxui_upload_logs(qxsessionLoad());
}
