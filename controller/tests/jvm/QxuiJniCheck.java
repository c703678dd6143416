// Loads libqxui into this JVM and drives its JNI methods on a JavaQX object
// as the Java side does, without a session: the getters set the object's
// fields from the shared state, the connection status can be set from Java,
// sign-out and upload answer without a session, and the entry points refuse
// what they cannot run. (The entry itself runs in the root rig's JVM test,
// qxui_jvm_root.cpp: it logs in the user's home.) Fields are read by reflection so that the same
// program runs against a contract class that lacks one of them.
//
// Usage: java -Xcheck:jni QxuiJniCheck LIBRARY full|nofield
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;

public class QxuiJniCheck {
    private static int failures = 0;

    private static void check(String what, boolean ok) {
        System.out.println("CHECK " + what + (ok ? " ok" : " FAILED"));
        if (!ok)
            failures++;
    }

    private static Object field(JavaQX q, String name) throws Exception {
        try {
            Field f = JavaQX.class.getField(name);
            return f.get(q);
        } catch (NoSuchFieldException e) {
            return "<absent>";
        }
    }

    private static boolean is(Object value, Object expected) {
        return expected == null ? value == null : expected.equals(value);
    }

    private static void checkInfo(String when, JavaQX q, int state, int reason,
                                  boolean hasQxMode) throws Exception {
        check(when + ": GetInfo returns 0", q.qxuiAPIGetInfo() == 0);
        check(when + ": tunnelState " + state, is(field(q, "tunnelState"), state));
        check(when + ": disconnectReason " + reason, is(field(q, "disconnectReason"), reason));
        check(when + ": counters 0", is(field(q, "bytesRx"), 0) && is(field(q, "bytesTx"), 0));
        check(when + ": texts empty", is(field(q, "encrType"), "") && is(field(q, "comprType"), ""));
        check(when + ": qxMode", is(field(q, "qxMode"), hasQxMode ? "" : "<absent>"));
        // No statistics yet: not reported as up.
        check(when + ": tunnelStatus 0", is(field(q, "tunnelStatus"), 0));
    }

    // Four threads call every getter and the status command while the main
    // thread keeps reporting states.
    private static void hammer() throws Exception {
        final AtomicBoolean stop = new AtomicBoolean(false);
        final AtomicBoolean bad = new AtomicBoolean(false);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
            final int id = t;
            Thread th = new Thread(() -> {
                JavaQX q = new JavaQX();
                while (!stop.get()) {
                    if (q.qxuiAPIGetInfo() != 0 || q.qxuiAPIGetCfg() != 0)
                        bad.set(true);
                    if (q.qxuiAPIGetCookies() != null || q.qxuiAPIGetCertHash() != null)
                        bad.set(true);
                    q.qxuiAPIUpdateConnectionStatus(id % 2 == 0 ? 2 : 3, -1);
                    // A state and its reason are set together.
                    if (q.tunnelState == 9 && q.disconnectReason != 99)
                        bad.set(true);
                }
            });
            threads.add(th);
            th.start();
        }
        JavaQX main = new JavaQX();
        long end = System.nanoTime() + 500_000_000L;
        while (System.nanoTime() < end)
            main.qxuiAPIUpdateConnectionStatus(9, 99);
        stop.set(true);
        for (Thread th : threads)
            th.join();
        check("four threads on every getter", !bad.get());
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        boolean full = args[1].equals("full");
        JavaQX q = new JavaQX();

        check("no cookie before a session", q.qxuiAPIGetCookies() == null);
        check("no certificate hash before a session", q.qxuiAPIGetCertHash() == null);
        check("texts null before a getter", is(field(q, "encrType"), null)
                                                && is(field(q, "comprType"), null));
        checkInfo("at load", q, 0, 0, full);
        check("ipAddr null until GetCfg", is(field(q, "ipAddr"), null));
        check("GetCfg returns 0", q.qxuiAPIGetCfg() == 0);
        check("ipAddr empty", is(field(q, "ipAddr"), ""));
        if (!full) {
            // GetInfo reported the missing field once, and set the others.
            System.out.println("DONE failures=" + failures);
            System.exit(failures == 0 ? 0 : 1);
        }

        check("UpdateConnectionStatus returns 0", q.qxuiAPIUpdateConnectionStatus(8, -201) == 0);
        q.qxuiAPIUpdateConnectionStatus(8, -5);
        checkInfo("state 8 twice", q, 8, -201, true);
        q.qxuiAPIUpdateConnectionStatus(5, -1);
        q.qxuiAPIUpdateConnectionStatus(7, 3);
        checkInfo("state 7 after 5", q, 7, 3, true);

        hammer();

        check("SignOut(false) without a session", q.qxuiAPISignOut(false) == -1);
        check("SignOut(true) without a session", q.qxuiAPISignOut(true) != 0);
        check("UploadLogs without a session", q.qxuiAPIUploadLogs() != 0);
        check("qxuiMain without home", q.qxuiMain(null, "gw", "u", "p", null, null, null, null,
                                                  null, null, null, null, null, null, null,
                                                  null) == -1);
        check("qxuiMainStdin without home", q.qxuiMainStdin(null, null, null, null, null, null,
                                                            null, null, null, null) == -1);
        System.out.println("DONE failures=" + failures);
        System.exit(failures == 0 ? 0 : 1);
    }
}
