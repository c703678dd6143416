// Runs the controller's entry points in this JVM, one scenario after the
// other, as the Java side does, and prints what came of each; the JVM must
// outlive every one of them.
//
// Usage: java -Xcheck:jni QxuiMainCheck LIBRARY SCENARIOS
// SCENARIOS has one line per call, tab-separated: a name, "main" (16
// arguments of qxuiMain follow) or "stdin" (10 arguments of qxuiMainStdin),
// "-" standing for null. For a name that starts with "session" a watcher
// thread waits until the tunnel is up, reports the getters, tries a second
// qxuiMain at once, uploads the logs and signs out (with the gateway's
// sign-out).
//
// Output lines:
//   RESULT <name> <result> <tunnelState> <disconnectReason>
//   CONNECTED cookie=<has DSID> hash=<certificate hash> addr=<ipAddr>
//   SECOND <result of the second qxuiMain>
//   UPLOAD <result>
//   SIGNOUT <result>
//   ALIVE                     after the last scenario
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;

public class QxuiMainCheck {
    private static String arg(String s) {
        return s.equals("-") ? null : s;
    }

    private static Thread watch(final JavaQX q) {
        Thread t = new Thread(() -> {
            JavaQX w = new JavaQX();
            long end = System.nanoTime() + 30_000_000_000L;
            while (System.nanoTime() < end) {
                w.qxuiAPIGetInfo();
                if (w.tunnelState == 3)
                    break;
                try {
                    Thread.sleep(200);
                } catch (InterruptedException e) {
                    return;
                }
            }
            w.qxuiAPIGetCfg();
            String cookie = w.qxuiAPIGetCookies();
            System.out.println("CONNECTED cookie=" + (cookie != null && cookie.contains("DSID="))
                               + " hash=" + w.qxuiAPIGetCertHash() + " addr=" + w.ipAddr);
            int second = w.qxuiMain("/nonexistent", "gw.test", "alice", "s3cret", null, null,
                                    null, null, null, null, null, null, null, null, null, null);
            System.out.println("SECOND " + second);
            System.out.println("UPLOAD " + w.qxuiAPIUploadLogs());
            System.out.println("SIGNOUT " + w.qxuiAPISignOut(true));
            System.out.flush();
        });
        t.start();
        return t;
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        List<String> lines = Files.readAllLines(Paths.get(args[1]));
        JavaQX q = new JavaQX();
        for (String line : lines) {
            if (line.isEmpty())
                continue;
            String[] f = line.split("\t", -1);
            String name = f[0];
            Thread watcher = name.startsWith("session") ? watch(q) : null;
            int r;
            if (f[1].equals("main")) {
                r = q.qxuiMain(arg(f[2]), arg(f[3]), arg(f[4]), arg(f[5]), arg(f[6]), arg(f[7]),
                               arg(f[8]), arg(f[9]), arg(f[10]), arg(f[11]), arg(f[12]),
                               arg(f[13]), arg(f[14]), arg(f[15]), arg(f[16]), arg(f[17]));
            } else {
                r = q.qxuiMainStdin(arg(f[2]), arg(f[3]), arg(f[4]), arg(f[5]), arg(f[6]),
                                    arg(f[7]), arg(f[8]), arg(f[9]), arg(f[10]), arg(f[11]));
            }
            if (watcher != null)
                watcher.join();
            q.qxuiAPIGetInfo();
            System.out.println("RESULT " + name + " " + r + " " + q.tunnelState + " "
                               + q.disconnectReason);
            System.out.flush();
        }
        System.out.println("ALIVE");
        System.exit(0);
    }
}
