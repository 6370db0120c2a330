// hy2server is a Hysteria 2 test server for the client's tests and benchmarks.
// It answers the HTTP/3 authentication request, relays TCP streams and UDP
// datagrams, and has switches for the misbehaviour the tests need. See
// tests/peer/README.md for the flags and the log lines it writes.
package main

import (
	"context"
	"crypto/subtle"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"strconv"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	_ "unsafe" // go:linkname for the key update interval

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/logging"
	"github.com/lucas-clemente/quic-go/qlog"
)

// quic-go starts a key update after this many packets sent or received with
// the current keys. It is a package variable inside an internal package, so
// reaching it by its link name is the only way to make the peer start key
// updates mid-transfer.
//
//go:linkname keyUpdateInterval github.com/lucas-clemente/quic-go/internal/handshake.KeyUpdateInterval
var keyUpdateInterval uint64

type config struct {
	listen        string
	password      string
	certFile      string
	keyFile       string
	certNames     string
	addrFile      string
	udp           bool
	udpHeader     string
	ccRx          string
	noCCRx        bool
	authStatus    int
	retry         bool
	refuse        string
	authDelay     time.Duration
	tcpDelay      time.Duration
	silent        bool
	allowAny      bool
	builtin       bool
	dialTimeout   time.Duration
	maxStreams    int64
	idleTimeout   time.Duration
	streamWindow  uint64
	connWindow    uint64
	keyUpdate     uint64
	trace         bool
	control       string
	quiet         bool
	udpIdle       time.Duration
	udpMsgSize    int
	closeCode     uint64
	closeOnExit   bool
	closeAtAccept int64
	resetKey      string
	keyLog        string
	respPadding   int
	qlogDir       string
	statsOnExit   bool
}

func parseFlags() *config {
	c := &config{}
	flag.StringVar(&c.listen, "listen", "127.0.0.1:0", "UDP address to listen on (port 0 picks one; see -addr-file)")
	flag.StringVar(&c.password, "password", "", "password expected in Hysteria-Auth (required; may be empty: -password=)")
	flag.StringVar(&c.certFile, "cert-file", "", "write the generated certificate (PEM) here")
	flag.StringVar(&c.keyFile, "key-file", "", "write the generated private key (PEM) here")
	flag.StringVar(&c.certNames, "cert-names", "", "extra comma-separated DNS names or IPs for the certificate")
	flag.StringVar(&c.addrFile, "addr-file", "", "write the bound UDP address here once ready")
	flag.BoolVar(&c.udp, "udp", true, "relay UDP messages and answer Hysteria-UDP: true")
	flag.StringVar(&c.udpHeader, "udp-header", "", "send this exact Hysteria-UDP text instead of true/false")
	flag.StringVar(&c.ccRx, "cc-rx", "auto", "Hysteria-CC-RX answer: \"auto\" or bytes per second (any text is sent as is)")
	flag.BoolVar(&c.noCCRx, "no-cc-rx", false, "leave Hysteria-CC-RX out of the answer")
	flag.IntVar(&c.authStatus, "auth-status", 233, "status code for a successful authentication")
	flag.BoolVar(&c.retry, "retry", false, "force a Retry for every new connection")
	flag.StringVar(&c.refuse, "refuse", "", "refuse every TCP request with status 1 and this message")
	flag.DurationVar(&c.authDelay, "auth-delay", 0, "wait this long before answering the authentication")
	flag.DurationVar(&c.tcpDelay, "tcp-delay", 0, "wait this long before dialling / answering a TCP request")
	flag.BoolVar(&c.silent, "silent", false, "complete QUIC handshakes but never answer the authentication")
	flag.BoolVar(&c.allowAny, "allow-any-target", false, "allow non-loopback targets (default: loopback only)")
	flag.BoolVar(&c.builtin, "builtin-targets", true, "serve echo.invalid, discard.invalid and source[-N].invalid in-process")
	flag.DurationVar(&c.dialTimeout, "dial-timeout", 10*time.Second, "time limit for dialling a target")
	flag.Int64Var(&c.maxStreams, "max-streams", 4096, "concurrent bidirectional streams a client may open")
	flag.DurationVar(&c.idleTimeout, "idle-timeout", 30*time.Second, "QUIC idle time-out")
	flag.Uint64Var(&c.streamWindow, "stream-window", 8<<20, "stream receive window (initial = max)")
	flag.Uint64Var(&c.connWindow, "conn-window", 20<<20, "connection receive window (initial = max)")
	flag.Uint64Var(&c.keyUpdate, "key-update-interval", 0, "start a key update after this many packets with one key (0: library default, 100000)")
	flag.BoolVar(&c.trace, "trace", false, "log key updates, versions and close reasons per connection (costs CPU)")
	flag.StringVar(&c.control, "control", "", "TCP address for the control/stats HTTP endpoint (e.g. 127.0.0.1:0)")
	flag.BoolVar(&c.quiet, "quiet", false, "no per-connection log lines (start-up and exit stats only)")
	flag.DurationVar(&c.udpIdle, "udp-idle", 60*time.Second, "close a UDP session after this long without traffic")
	flag.IntVar(&c.udpMsgSize, "udp-msg-size", 1150, "largest UDP message (bytes) the server sends; bigger replies are fragmented")
	flag.Uint64Var(&c.closeCode, "exit-close-code", 0x100, "application error code used to close connections on SIGTERM/SIGINT")
	flag.BoolVar(&c.closeOnExit, "close-on-exit", true, "close connections with -exit-close-code on SIGTERM/SIGINT (false: vanish silently)")
	flag.Int64Var(&c.closeAtAccept, "close-at-accept", -1, "close every connection with this application code as soon as it is accepted, before the handshake is confirmed (-1: off)")
	flag.StringVar(&c.resetKey, "stateless-reset-key", "", "hex key (32 bytes) for stateless resets; a restarted server with the same key and port resets old connections")
	flag.IntVar(&c.respPadding, "response-padding", -1, "padding bytes in every TCP response (-1: random 0-255; the client accepts up to 4096)")
	flag.StringVar(&c.keyLog, "keylog", "", "append TLS secrets here (NSS key log format) for packet captures")
	flag.StringVar(&c.qlogDir, "qlog-dir", "", "write one qlog file per connection into this folder (must exist)")
	flag.BoolVar(&c.statsOnExit, "stats-on-exit", true, "print the stats line on exit")
	flag.Parse()
	given := false
	flag.Visit(func(f *flag.Flag) { given = given || f.Name == "password" })
	if !given {
		// An empty password is allowed, but only when asked for explicitly.
		fmt.Fprintln(os.Stderr, "hy2server: -password is required (-password= for an empty one)")
		os.Exit(2)
	}
	return c
}

type stats struct {
	Conns          int64 `json:"conns"`
	ConnsOpen      int64 `json:"connsOpen"`
	AuthOK         int64 `json:"authOk"`
	AuthFail       int64 `json:"authFail"`
	NotFound       int64 `json:"notFound"`
	TCPRequests    int64 `json:"tcpRequests"`
	TCPOK          int64 `json:"tcpOk"`
	TCPRefused     int64 `json:"tcpRefused"`
	TCPUnauthed    int64 `json:"tcpUnauthed"`
	TCPOpen        int64 `json:"tcpOpen"`
	BytesUp        int64 `json:"bytesUp"`
	BytesDown      int64 `json:"bytesDown"`
	DatagramsIn    int64 `json:"datagramsIn"`
	DatagramsOut   int64 `json:"datagramsOut"`
	DatagramsDrop  int64 `json:"datagramsDropped"`
	UDPSessions    int64 `json:"udpSessions"`
	RetriesSent    int64 `json:"retriesSent"`
	KeyUpdatesSelf int64 `json:"keyUpdatesSelf"`
	KeyUpdatesPeer int64 `json:"keyUpdatesPeer"`
}

func (s *stats) load() stats {
	var o stats
	o.Conns = atomic.LoadInt64(&s.Conns)
	o.ConnsOpen = atomic.LoadInt64(&s.ConnsOpen)
	o.AuthOK = atomic.LoadInt64(&s.AuthOK)
	o.AuthFail = atomic.LoadInt64(&s.AuthFail)
	o.NotFound = atomic.LoadInt64(&s.NotFound)
	o.TCPRequests = atomic.LoadInt64(&s.TCPRequests)
	o.TCPOK = atomic.LoadInt64(&s.TCPOK)
	o.TCPRefused = atomic.LoadInt64(&s.TCPRefused)
	o.TCPUnauthed = atomic.LoadInt64(&s.TCPUnauthed)
	o.TCPOpen = atomic.LoadInt64(&s.TCPOpen)
	o.BytesUp = atomic.LoadInt64(&s.BytesUp)
	o.BytesDown = atomic.LoadInt64(&s.BytesDown)
	o.DatagramsIn = atomic.LoadInt64(&s.DatagramsIn)
	o.DatagramsOut = atomic.LoadInt64(&s.DatagramsOut)
	o.DatagramsDrop = atomic.LoadInt64(&s.DatagramsDrop)
	o.UDPSessions = atomic.LoadInt64(&s.UDPSessions)
	o.RetriesSent = atomic.LoadInt64(&s.RetriesSent)
	o.KeyUpdatesSelf = atomic.LoadInt64(&s.KeyUpdatesSelf)
	o.KeyUpdatesPeer = atomic.LoadInt64(&s.KeyUpdatesPeer)
	return o
}

// connState is what the server remembers about one QUIC connection.
type connState struct {
	id     int64
	conn   quic.EarlyConnection
	remote string
	authed int32

	udpMu   sync.Mutex
	udp     map[uint32]*udpSession
	udpDone bool
}

func (c *connState) isAuthed() bool { return atomic.LoadInt32(&c.authed) == 1 }

type server struct {
	cfg    *config
	st     stats
	logger *log.Logger

	mu     sync.Mutex
	conns  map[quic.Connection]*connState
	nextID int64
}

func (s *server) logf(format string, args ...interface{}) {
	if !s.cfg.quiet {
		s.logger.Printf(format, args...)
	}
}

func (s *server) lookup(c quic.Connection) *connState {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.conns[c]
}

func (s *server) register(c quic.EarlyConnection) *connState {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.nextID++
	cs := &connState{id: s.nextID, conn: c, remote: c.RemoteAddr().String(), udp: map[uint32]*udpSession{}}
	s.conns[c] = cs
	atomic.AddInt64(&s.st.Conns, 1)
	atomic.AddInt64(&s.st.ConnsOpen, 1)
	return cs
}

func (s *server) unregister(cs *connState) {
	s.mu.Lock()
	delete(s.conns, cs.conn)
	s.mu.Unlock()
	atomic.AddInt64(&s.st.ConnsOpen, -1)
}

func (s *server) allConns() []*connState {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := make([]*connState, 0, len(s.conns))
	for _, c := range s.conns {
		out = append(out, c)
	}
	return out
}

// trackingListener registers every accepted connection and starts the
// per-connection datagram reader, whose end also reports why the connection
// closed.
type trackingListener struct {
	quic.EarlyListener
	s *server
}

func (l *trackingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	cs := l.s.register(c)
	l.s.logf("conn id=%d remote=%s accepted", cs.id, cs.remote)
	if l.s.cfg.closeAtAccept >= 0 {
		// The listener hands connections over before the client's Finished
		// arrives, so this close goes out in Handshake packets.
		_ = c.CloseWithError(quic.ApplicationErrorCode(l.s.cfg.closeAtAccept), "")
	}
	go l.s.datagramLoop(cs)
	return c, nil
}

// ServeHTTP answers the authentication request; everything else looks like
// an ordinary web server that has nothing at that path.
func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	var cs *connState
	if h, ok := w.(http3.Hijacker); ok {
		if qc, ok := h.StreamCreator().(quic.Connection); ok {
			cs = s.lookup(qc)
		}
	}
	remote := r.RemoteAddr
	if r.Method == http.MethodPost && r.Host == "hysteria" && r.URL.Path == "/auth" && cs != nil {
		if s.cfg.silent {
			s.logf("auth silent remote=%s", remote)
			select {
			case <-cs.conn.Context().Done():
			case <-r.Context().Done():
			}
			return
		}
		if s.cfg.authDelay > 0 {
			time.Sleep(s.cfg.authDelay)
		}
		if subtle.ConstantTimeCompare([]byte(r.Header.Get("Hysteria-Auth")), []byte(s.cfg.password)) == 1 {
			atomic.StoreInt32(&cs.authed, 1)
			atomic.AddInt64(&s.st.AuthOK, 1)
			udp := s.cfg.udpHeader
			if udp == "" {
				udp = strconv.FormatBool(s.cfg.udp)
			}
			w.Header().Set("Hysteria-UDP", udp)
			if !s.cfg.noCCRx {
				w.Header().Set("Hysteria-CC-RX", s.cfg.ccRx)
			}
			w.Header().Set("Hysteria-Padding", string(paddingText()))
			w.WriteHeader(s.cfg.authStatus)
			s.logf("auth ok conn=%d remote=%s client-rx=%q status=%d", cs.id, remote, r.Header.Get("Hysteria-CC-RX"), s.cfg.authStatus)
			return
		}
		atomic.AddInt64(&s.st.AuthFail, 1)
		s.logf("auth fail conn=%d remote=%s reason=wrong password", cs.id, remote)
	} else {
		atomic.AddInt64(&s.st.NotFound, 1)
		s.logf("http 404 remote=%s method=%s host=%q path=%q", remote, r.Method, r.Host, r.URL.Path)
	}
	notFound(w)
}

func notFound(w http.ResponseWriter) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.Header().Set("X-Content-Type-Options", "nosniff")
	w.WriteHeader(http.StatusNotFound)
	_, _ = w.Write([]byte("404 page not found\n"))
}

// tracer counts Retry packets and, with -trace, watches each connection for
// key updates and its close reason.
type tracer struct {
	logging.NullTracer
	s *server
}

func (t *tracer) SentPacket(addr net.Addr, hdr *logging.Header, _ logging.ByteCount, _ []logging.Frame) {
	if logging.PacketTypeFromHeader(hdr) == logging.PacketTypeRetry {
		atomic.AddInt64(&t.s.st.RetriesSent, 1)
		t.s.logf("retry sent to=%s", addr)
	}
}

func (t *tracer) TracerForConnection(_ context.Context, _ logging.Perspective, odcid logging.ConnectionID) logging.ConnectionTracer {
	if !t.s.cfg.trace {
		return nil
	}
	return &connTracer{s: t.s, odcid: odcid.String()}
}

type connTracer struct {
	logging.NullConnectionTracer
	s      *server
	odcid  string
	remote string
}

func (c *connTracer) StartedConnection(_, remote net.Addr, _, _ logging.ConnectionID) {
	c.remote = remote.String()
}

func (c *connTracer) NegotiatedVersion(chosen logging.VersionNumber, _, _ []logging.VersionNumber) {
	c.s.logf("trace odcid=%s version=%s", c.odcid, chosen)
}

func (c *connTracer) UpdatedKey(gen logging.KeyPhase, remote bool) {
	by := "self"
	if remote {
		by = "peer"
		atomic.AddInt64(&c.s.st.KeyUpdatesPeer, 1)
	} else {
		atomic.AddInt64(&c.s.st.KeyUpdatesSelf, 1)
	}
	c.s.logf("trace remote=%s key-update generation=%d by=%s", c.remote, gen, by)
}

func (c *connTracer) ClosedConnection(err error) {
	c.s.logf("trace remote=%s closed: %v", c.remote, err)
}

func main() {
	cfg := parseFlags()
	s := &server{cfg: cfg, logger: log.New(os.Stderr, "", log.Lmicroseconds), conns: map[quic.Connection]*connState{}}
	if cfg.keyUpdate > 0 {
		keyUpdateInterval = cfg.keyUpdate
		cfg.trace = true
	}

	cert, err := makeCert(cfg.certNames, cfg.certFile, cfg.keyFile)
	if err != nil {
		s.logger.Fatalf("certificate: %v", err)
	}
	udpAddr, err := net.ResolveUDPAddr("udp", cfg.listen)
	if err != nil {
		s.logger.Fatalf("listen %s: %v", cfg.listen, err)
	}
	pc, err := net.ListenUDP("udp", udpAddr)
	if err != nil {
		s.logger.Fatalf("listen %s: %v", cfg.listen, err)
	}
	qconf := &quic.Config{
		MaxIdleTimeout:                 cfg.idleTimeout,
		MaxIncomingStreams:             cfg.maxStreams,
		MaxIncomingUniStreams:          16,
		InitialStreamReceiveWindow:     cfg.streamWindow,
		MaxStreamReceiveWindow:         cfg.streamWindow,
		InitialConnectionReceiveWindow: cfg.connWindow,
		MaxConnectionReceiveWindow:     cfg.connWindow,
		// The HTTP/3 layer only switches datagrams on when it makes the
		// listener itself, so they are enabled here where we make it.
		EnableDatagrams: true,
		Tracer:          &tracer{s: s},
	}
	if cfg.qlogDir != "" {
		dir := cfg.qlogDir
		qconf.Tracer = logging.NewMultiplexedTracer(qconf.Tracer, qlog.NewTracer(func(_ logging.Perspective, id []byte) io.WriteCloser {
			f, err := os.Create(filepath.Join(dir, fmt.Sprintf("server_%x.qlog", id)))
			if err != nil {
				s.logger.Printf("qlog: %v", err)
				return nil
			}
			return f
		}))
	}
	if cfg.resetKey != "" {
		k, err := hex.DecodeString(cfg.resetKey)
		if err != nil || len(k) != 32 {
			s.logger.Fatalf("-stateless-reset-key: want 64 hex digits")
		}
		qconf.StatelessResetKey = k
	}
	if cfg.retry {
		qconf.RequireAddressValidation = func(net.Addr) bool { return true }
	}
	baseTLS := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	if cfg.keyLog != "" {
		f, err := os.OpenFile(cfg.keyLog, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			s.logger.Fatalf("keylog: %v", err)
		}
		baseTLS.KeyLogWriter = f
	}
	tlsConf := http3.ConfigureTLSConfig(baseTLS)
	ln, err := quic.ListenEarly(pc, tlsConf, qconf)
	if err != nil {
		s.logger.Fatalf("quic listen: %v", err)
	}
	// Datagrams are a QUIC-level matter here (set on the listener above);
	// the HTTP/3 datagram setting is left out of SETTINGS on purpose.
	h3 := &http3.Server{
		Handler:        s,
		StreamHijacker: s.hijack,
	}

	bound := pc.LocalAddr().String()
	if cfg.control != "" {
		caddr, err := s.startControl(cfg.control)
		if err != nil {
			s.logger.Fatalf("control %s: %v", cfg.control, err)
		}
		s.logger.Printf("control listening on %s", caddr)
	}
	s.logger.Printf("hy2server listening on %s (udp=%v cc-rx=%q retry=%v refuse=%q silent=%v)", bound, cfg.udp, cfg.ccRx, cfg.retry, cfg.refuse, cfg.silent)
	if cfg.addrFile != "" {
		if err := writeFileAtomic(cfg.addrFile, []byte(bound+"\n"), 0o644); err != nil {
			s.logger.Fatalf("addr file: %v", err)
		}
	}

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-sig
		if cfg.closeOnExit {
			for _, c := range s.allConns() {
				_ = c.conn.CloseWithError(quic.ApplicationErrorCode(cfg.closeCode), "")
			}
			// Give the CONNECTION_CLOSE packets a moment to leave.
			time.Sleep(50 * time.Millisecond)
		}
		if cfg.statsOnExit {
			b, _ := json.Marshal(s.st.load())
			s.logger.Printf("stats %s", b)
		}
		os.Exit(0)
	}()
	err = h3.ServeListener(&trackingListener{EarlyListener: ln, s: s})
	s.logger.Fatalf("serve: %v", err)
}
