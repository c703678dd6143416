// The Java side's contract with libqxui: the class whose native methods the
// library implements and whose fields it sets. Compiled with "javac -h" by
// the build, so that the library's definitions are checked against the
// generated declarations.
public class JavaQX {
    // Set by qxuiAPIGetInfo.
    public int bytesRx;
    public int bytesTx;
    public String encrType;
    public String comprType;
    public String qxMode;
    public int tunnelStatus;
    public int tunnelState;
    public int disconnectReason;
    // Set by qxuiAPIGetCfg.
    public String ipAddr;

    // Runs the controller on the calling thread until the session is over.
    public native int qxuiMain(String home, String host, String user, String password,
                               String realm, String certFile, String logLevel,
                               String serviceLogLevel, String proxyHost, String proxyPort,
                               String proxyUser, String proxyPassword, String proxyDomain,
                               String connectScript, String disconnectScript,
                               String signInUrl);

    // The same, with host, cookie and certificate pin read from standard input.
    public native int qxuiMainStdin(String home, String logLevel, String serviceLogLevel,
                                    String proxyHost, String proxyPort, String proxyUser,
                                    String proxyPassword, String proxyDomain,
                                    String connectScript, String disconnectScript);

    public native String qxuiAPIGetCookies();
    public native String qxuiAPIGetCertHash();
    public native int qxuiAPIGetCfg();
    public native int qxuiAPIGetInfo();
    public native int qxuiAPIUpdateConnectionStatus(int state, int reason);
    public native int qxuiAPISignOut(boolean signOutOfGateway);
    public native int qxuiAPIUploadLogs();
}
