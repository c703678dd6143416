// Runs the controller's entry points in this JVM, one scenario after the
// other, as the Java side does, and prints what came of each; the JVM must
// outlive every one of them.
//
// Usage: java -Xcheck:jni QxuiMainCheck LIBRARY SCENARIOS
// SCENARIOS has one line per call, tab-separated: a name, "main" (16
// arguments of qxuiMain follow) or "stdin" (10 arguments of qxuiMainStdin),
// "-" standing for null; or a name, "cue" and a file name: print "CUE
// <file>" and wait until that file appears beside SCENARIOS (the test
// driver's cue; two minutes at most).
//
// While a call runs, a poller thread reads every getter every 200 ms, as
// the Java UI does, and prints one JSON line each time. A name may carry a
// schedule after "@": comma-separated steps that a watcher thread takes,
// in order, while the call runs (and after it, for steps that need no
// session):
//   up          wait until the tunnel is up (state 3); the rest of the
//               schedule is dropped when the call ends first
//   go=NAME     wait until a file NAME appears beside SCENARIOS (the test
//               driver's cue), or the call has ended
//   sleep=MS    wait MS milliseconds
//   set=S:R     qxuiAPIUpdateConnectionStatus(S, R), as a user interface
//               puts a pair of its own; print SET <result>
//   ended       wait until the call has returned
//   report      print the CONNECTED line
//   second      try a second qxuiMain at once; print SECOND
//   upload      upload the logs; print UPLOAD
//   signout     sign out of the gateway and stop the service; SIGNOUT
//   stop        sign out without the gateway (SignOut(false)); SIGNOUT
//   hammer      four threads call every getter without pause until the
//               call has returned and a second more; HAMMER after the call
// A name that starts with "session" and has no schedule takes
// "up,report,second,upload,signout".
//
// Fields are read by reflection, so this runs as well against a contract
// class that lacks one of them (reported as absent).
//
// Output lines:
//   {"scenario":..,"ms":..,"mono":..,"state":..,...}   one poll (see poll());
//                             "mono": milliseconds on the machine's monotonic
//                             clock (System.nanoTime() on Linux), taken after
//                             the getters
//   STEP <step> ok|ended                      a waiting step's outcome
//   CUE <file>                                waiting for the driver
//   RESULT <name> <result> <tunnelState> <disconnectReason>
//   CONNECTED cookie=<has DSID> hash=<certificate hash> addr=<ipAddr>
//   SECOND <result of the second qxuiMain>
//   UPLOAD <result>
//   SIGNOUT <result>
//   SET <result>
//   HAMMER calls=<n> bad=<n>
//   RETURNED <name> <ms>      after a sign-out: milliseconds from the
//                             sign-out's call to the call's return
//   ALIVE                     after the last scenario
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.BooleanSupplier;

public class QxuiMainCheck {
    private static final String DEFAULT_SCHEDULE = "up,report,second,upload,signout";
    private static Path cueDir;

    private static String arg(String s) {
        return s.equals("-") ? null : s;
    }

    private static synchronized void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    private static Object field(JavaQX q, String name) {
        try {
            Field f = JavaQX.class.getField(name);
            return f.get(q);
        } catch (NoSuchFieldException | IllegalAccessException e) {
            return null;
        }
    }

    private static int intField(JavaQX q, String name) {
        Object v = field(q, name);
        return v instanceof Integer ? (Integer) v : Integer.MIN_VALUE;
    }

    private static String json(Object v) {
        if (v == null)
            return "null";
        if (v instanceof Integer || v instanceof Boolean)
            return v.toString();
        StringBuilder b = new StringBuilder("\"");
        for (char c : v.toString().toCharArray()) {
            if (c == '"' || c == '\\')
                b.append('\\').append(c);
            else if (c < 0x20 || c > 0x7e)
                b.append(String.format("\\u%04x", (int) c));
            else
                b.append(c);
        }
        return b.append('"').toString();
    }

    // The DSID's value in a cookie text, as a SHA-256 digest (the driver
    // compares it with what the gateway issued; the secret is not printed).
    private static String dsidDigest(String cookie) throws Exception {
        if (cookie == null)
            return null;
        for (String piece : cookie.split(";")) {
            String p = piece.trim();
            if (p.startsWith("DSID=")) {
                byte[] d = MessageDigest.getInstance("SHA-256")
                               .digest(p.substring(5).getBytes(StandardCharsets.US_ASCII));
                StringBuilder b = new StringBuilder();
                for (byte x : d)
                    b.append(String.format("%02x", x & 0xff));
                return b.toString();
            }
        }
        return "";
    }

    // One poll of every getter, printed as one JSON line.
    private static void poll(JavaQX p, String scenario, long start) throws Exception {
        int info = p.qxuiAPIGetInfo();
        int cfg = p.qxuiAPIGetCfg();
        String cookie = p.qxuiAPIGetCookies();
        String hash = p.qxuiAPIGetCertHash();
        say("{\"scenario\":" + json(scenario)
            + ",\"ms\":" + (System.nanoTime() - start) / 1_000_000
            + ",\"mono\":" + System.nanoTime() / 1_000_000
            + ",\"info\":" + info + ",\"cfg\":" + cfg
            + ",\"state\":" + json(field(p, "tunnelState"))
            + ",\"reason\":" + json(field(p, "disconnectReason"))
            + ",\"status\":" + json(field(p, "tunnelStatus"))
            + ",\"rx\":" + json(field(p, "bytesRx"))
            + ",\"tx\":" + json(field(p, "bytesTx"))
            + ",\"encr\":" + json(field(p, "encrType"))
            + ",\"compr\":" + json(field(p, "comprType"))
            + ",\"mode\":" + json(field(p, "qxMode"))
            + ",\"addr\":" + json(field(p, "ipAddr"))
            + ",\"dsid\":" + json(dsidDigest(cookie))
            + ",\"hash\":" + json(hash) + "}");
    }

    private static Thread poller(final String scenario, final AtomicBoolean done) {
        Thread t = new Thread(() -> {
            JavaQX p = new JavaQX();
            long start = System.nanoTime();
            try {
                while (!done.get()) {
                    poll(p, scenario, start);
                    Thread.sleep(200);
                }
                poll(p, scenario, start);
            } catch (Exception e) {
                say("POLL FAILED " + e);
            }
        });
        t.start();
        return t;
    }

    // Waits until cond holds or the call has ended; true when cond held.
    private static boolean waitFor(BooleanSupplier cond, AtomicBoolean done, long ms)
        throws InterruptedException {
        long end = System.nanoTime() + ms * 1_000_000L;
        while (System.nanoTime() < end) {
            if (cond.getAsBoolean())
                return true;
            if (done.get())
                return cond.getAsBoolean();
            Thread.sleep(50);
        }
        return false;
    }

    private static void hammer(final AtomicBoolean done, final List<Thread> threads,
                               final AtomicLong calls, final AtomicBoolean bad) {
        final AtomicLong doneAt = new AtomicLong(0);
        for (int i = 0; i < 4; i++) {
            Thread th = new Thread(() -> {
                JavaQX h = new JavaQX();
                while (true) {
                    if (done.get()) {
                        doneAt.compareAndSet(0, System.nanoTime());
                        if (System.nanoTime() - doneAt.get() > 1_000_000_000L)
                            break;
                    }
                    if (h.qxuiAPIGetInfo() != 0 || h.qxuiAPIGetCfg() != 0)
                        bad.set(true);
                    String c = h.qxuiAPIGetCookies();
                    String k = h.qxuiAPIGetCertHash();
                    if ((c != null && c.isEmpty()) || (k != null && k.isEmpty()))
                        bad.set(true);
                    calls.addAndGet(4);
                }
            });
            threads.add(th);
            th.start();
        }
    }

    private static Thread watch(final String schedule, final AtomicBoolean done,
                                final List<Thread> hammers, final AtomicLong calls,
                                final AtomicBoolean bad, final AtomicLong signedOutAt) {
        Thread t = new Thread(() -> {
            JavaQX w = new JavaQX();
            try {
                for (String step : schedule.split(",")) {
                    if (step.equals("up")) {
                        boolean up = waitFor(() -> {
                            w.qxuiAPIGetInfo();
                            return intField(w, "tunnelState") == 3;
                        }, done, 60_000);
                        say("STEP up " + (up ? "ok" : "ended"));
                        if (!up)
                            return;
                    } else if (step.startsWith("go=")) {
                        Path cue = cueDir.resolve(step.substring(3));
                        boolean seen = waitFor(() -> Files.exists(cue), done, 60_000);
                        say("STEP " + step + " " + (seen ? "ok" : "ended"));
                    } else if (step.startsWith("sleep=")) {
                        Thread.sleep(Long.parseLong(step.substring(6)));
                    } else if (step.startsWith("set=")) {
                        String[] pair = step.substring(4).split(":");
                        say("SET " + w.qxuiAPIUpdateConnectionStatus(Integer.parseInt(pair[0]),
                                                                     Integer.parseInt(pair[1])));
                    } else if (step.equals("ended")) {
                        boolean ended = waitFor(done::get, done, 120_000);
                        say("STEP ended " + (ended ? "ok" : "timeout"));
                    } else if (step.equals("report")) {
                        w.qxuiAPIGetCfg();
                        String cookie = w.qxuiAPIGetCookies();
                        say("CONNECTED cookie=" + (cookie != null && cookie.contains("DSID="))
                            + " hash=" + w.qxuiAPIGetCertHash() + " addr=" + field(w, "ipAddr"));
                    } else if (step.equals("second")) {
                        int second = w.qxuiMain("/nonexistent", "gw.test", "alice", "s3cret",
                                                null, null, null, null, null, null, null, null,
                                                null, null, null, null);
                        say("SECOND " + second);
                    } else if (step.equals("upload")) {
                        say("UPLOAD " + w.qxuiAPIUploadLogs());
                    } else if (step.equals("signout")) {
                        signedOutAt.compareAndSet(0, System.nanoTime());
                        say("SIGNOUT " + w.qxuiAPISignOut(true));
                    } else if (step.equals("stop")) {
                        signedOutAt.compareAndSet(0, System.nanoTime());
                        say("SIGNOUT " + w.qxuiAPISignOut(false));
                    } else if (step.equals("hammer")) {
                        hammer(done, hammers, calls, bad);
                    } else {
                        say("STEP " + step + " unknown");
                    }
                }
            } catch (InterruptedException e) {
                say("STEP interrupted");
            }
        });
        t.start();
        return t;
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        Path scenarios = Paths.get(args[1]).toAbsolutePath();
        cueDir = scenarios.getParent();
        List<String> lines = Files.readAllLines(scenarios);
        JavaQX q = new JavaQX();
        for (String line : lines) {
            if (line.isEmpty())
                continue;
            String[] f = line.split("\t", -1);
            if (f[1].equals("cue")) {
                say("CUE " + f[2]);
                Path cue = cueDir.resolve(f[2]);
                waitFor(() -> Files.exists(cue), new AtomicBoolean(false), 120_000);
                continue;
            }
            String[] named = f[0].split("@", 2);
            String name = named[0];
            String schedule = named.length > 1 ? named[1]
                              : name.startsWith("session") ? DEFAULT_SCHEDULE : null;
            AtomicBoolean done = new AtomicBoolean(false);
            List<Thread> hammers = new ArrayList<>();
            AtomicLong calls = new AtomicLong(0);
            AtomicBoolean bad = new AtomicBoolean(false);
            AtomicLong signedOutAt = new AtomicLong(0);
            Thread poller = poller(name, done);
            Thread watcher = schedule != null
                             ? watch(schedule, done, hammers, calls, bad, signedOutAt)
                             : null;
            int r;
            if (f[1].equals("main")) {
                r = q.qxuiMain(arg(f[2]), arg(f[3]), arg(f[4]), arg(f[5]), arg(f[6]), arg(f[7]),
                               arg(f[8]), arg(f[9]), arg(f[10]), arg(f[11]), arg(f[12]),
                               arg(f[13]), arg(f[14]), arg(f[15]), arg(f[16]), arg(f[17]));
            } else {
                r = q.qxuiMainStdin(arg(f[2]), arg(f[3]), arg(f[4]), arg(f[5]), arg(f[6]),
                                    arg(f[7]), arg(f[8]), arg(f[9]), arg(f[10]), arg(f[11]));
            }
            long returnedAt = System.nanoTime();
            done.set(true);
            if (watcher != null)
                watcher.join();
            poller.join();
            for (Thread h : hammers)  // complete once the watcher has ended
                h.join();
            if (!hammers.isEmpty())
                say("HAMMER calls=" + calls.get() + " bad=" + (bad.get() ? 1 : 0));
            if (signedOutAt.get() != 0)
                say("RETURNED " + name + " " + (returnedAt - signedOutAt.get()) / 1_000_000);
            q.qxuiAPIGetInfo();
            say("RESULT " + name + " " + r + " " + intField(q, "tunnelState") + " "
                + intField(q, "disconnectReason"));
        }
        say("ALIVE");
        System.exit(0);
    }
}
