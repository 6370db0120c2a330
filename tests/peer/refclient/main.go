// refclient is a small Hysteria 2 client on quic-go, the yardstick for our
// own client in benchmarks and a second opinion on the test server in the
// peer self-test. It authenticates, then either transfers bytes over tunnel
// streams (download / upload / echo), sends UDP messages, or serves a SOCKS5
// listener. Results go to stdout as one JSON object.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net/http"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"ovrypeer/hyproto"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

type options struct {
	server    string
	password  string
	caFile    string
	insecure  bool
	sni       string
	rx        uint64
	authOnly  bool
	target    string
	download  int64
	upload    int64
	echo      int64
	streams   int
	verify    bool
	socks     string
	udpTarget string
	udpSize   int
	udpCount  int
	dgramRaw  int
	timeout   time.Duration
	keepAlive time.Duration
	authHost  string
	authPath  string
	authWait  time.Duration
	skipAuth  bool
}

var logger = log.New(os.Stderr, "refclient: ", log.Lmicroseconds)

func main() {
	o := &options{}
	flag.StringVar(&o.server, "server", "", "server UDP address host:port (required)")
	flag.StringVar(&o.password, "password", "", "password for Hysteria-Auth")
	flag.StringVar(&o.caFile, "ca", "", "PEM file with the root to trust (the server's certificate)")
	flag.BoolVar(&o.insecure, "insecure", false, "accept any server certificate")
	flag.StringVar(&o.sni, "sni", "", "TLS server name (default: the authority, \"hysteria\")")
	flag.Uint64Var(&o.rx, "rx", 0, "Hysteria-CC-RX sent to the server, bytes per second")
	flag.BoolVar(&o.authOnly, "auth-only", false, "authenticate, print the answer and exit (status 3 when not 233)")
	flag.StringVar(&o.target, "target", "", "host:port to open through the tunnel")
	flag.Int64Var(&o.download, "download", -1, "read this many bytes from the target (-1: off; 0: until EOF)")
	flag.Int64Var(&o.upload, "upload", -1, "send this many bytes to the target, then FIN and read to EOF (-1: off)")
	flag.Int64Var(&o.echo, "echo", -1, "send this many bytes and read them back byte-exact (-1: off)")
	flag.IntVar(&o.streams, "streams", 1, "run the transfer on this many streams at once")
	flag.BoolVar(&o.verify, "verify", true, "check downloaded/echoed bytes against the test pattern")
	flag.StringVar(&o.socks, "socks", "", "serve a SOCKS5 listener here (CONNECT, no auth) through the tunnel until killed")
	flag.StringVar(&o.udpTarget, "udp", "", "send UDP messages to this host:port and expect each back")
	flag.IntVar(&o.udpSize, "udp-size", 512, "UDP payload size (fragmented above one datagram)")
	flag.IntVar(&o.udpCount, "udp-count", 10, "number of UDP round trips")
	flag.IntVar(&o.dgramRaw, "datagram-probe", 0, "send one raw datagram of this many payload bytes and report whether quic-go allowed it")
	flag.DurationVar(&o.timeout, "timeout", 60*time.Second, "overall time limit for a transfer")
	flag.DurationVar(&o.keepAlive, "keepalive", 10*time.Second, "QUIC keep-alive period")
	flag.StringVar(&o.authHost, "auth-host", "hysteria", "authority of the authentication request (others must get 404)")
	flag.StringVar(&o.authPath, "auth-path", "/auth", "path of the authentication request (others must get 404)")
	flag.DurationVar(&o.authWait, "auth-timeout", 15*time.Second, "time limit for connecting and authenticating")
	flag.BoolVar(&o.skipAuth, "skip-auth", false, "open the QUIC connection without the authentication request (the server must refuse streams)")
	flag.Parse()
	if o.server == "" {
		fmt.Fprintln(os.Stderr, "refclient: -server is required")
		os.Exit(2)
	}
	os.Exit(run(o))
}

type result map[string]interface{}

func emit(r result) {
	b, _ := json.Marshal(r)
	fmt.Println(string(b))
}

type client struct {
	conn quic.EarlyConnection
	rt   *http3.RoundTripper
	udp  bool
}

func connect(o *options) (*client, *http.Response, error) {
	tlsConf := &tls.Config{ServerName: o.sni, InsecureSkipVerify: o.insecure}
	if o.caFile != "" {
		pem, err := os.ReadFile(o.caFile)
		if err != nil {
			return nil, nil, err
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pem) {
			return nil, nil, errors.New("no certificate in " + o.caFile)
		}
		tlsConf.RootCAs = pool
	}
	qconf := &quic.Config{
		InitialStreamReceiveWindow:     8 << 20,
		MaxStreamReceiveWindow:         8 << 20,
		InitialConnectionReceiveWindow: 20 << 20,
		MaxConnectionReceiveWindow:     20 << 20,
		MaxIdleTimeout:                 30 * time.Second,
		KeepAlivePeriod:                o.keepAlive,
		EnableDatagrams:                true,
	}
	c := &client{}
	if o.skipAuth {
		tlsConf.NextProtos = []string{"h3"}
		if tlsConf.ServerName == "" {
			tlsConf.ServerName = "hysteria"
		}
		conn, err := quic.DialAddrEarly(o.server, tlsConf, qconf)
		if err != nil {
			return nil, nil, fmt.Errorf("connect: %w", err)
		}
		c.conn = conn
		return c, &http.Response{StatusCode: hyproto.StatusAuthOK, Header: http.Header{}}, nil
	}
	var mu sync.Mutex
	c.rt = &http3.RoundTripper{
		TLSClientConfig: tlsConf,
		QuicConfig:      qconf,
		EnableDatagrams: true,
		Dial: func(ctx context.Context, _ string, tc *tls.Config, qc *quic.Config) (quic.EarlyConnection, error) {
			// Whatever authority the request names, the connection goes to -server.
			qc.EnableDatagrams = true
			conn, err := quic.DialAddrEarlyContext(ctx, o.server, tc, qc)
			if err == nil {
				mu.Lock()
				c.conn = conn
				mu.Unlock()
			}
			return conn, err
		},
	}
	req, _ := http.NewRequest(http.MethodPost, "https://"+o.authHost+o.authPath, nil)
	req.Header.Set("Hysteria-Auth", o.password)
	req.Header.Set("Hysteria-CC-RX", strconv.FormatUint(o.rx, 10))
	req.Header.Set("Hysteria-Padding", hyproto.AuthPadding())
	ctx, cancel := context.WithTimeout(context.Background(), o.authWait)
	defer cancel()
	resp, err := c.rt.RoundTrip(req.WithContext(ctx))
	if err != nil {
		return nil, nil, fmt.Errorf("connect: %w", err)
	}
	resp.Body.Close()
	mu.Lock()
	defer mu.Unlock()
	if c.conn == nil {
		return nil, resp, errors.New("connect: no QUIC connection")
	}
	switch resp.Header.Get("Hysteria-UDP") {
	case "1", "t", "T", "TRUE", "true", "True":
		c.udp = true
	}
	return c, resp, nil
}

func (c *client) close() {
	_ = c.conn.CloseWithError(0x100, "")
	if c.rt != nil {
		_ = c.rt.Close()
	}
}

// openTCP opens a tunnel stream and waits for the server's verdict.
func (c *client) openTCP(ctx context.Context, target string) (quic.Stream, error) {
	str, err := c.conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, err
	}
	if _, err := str.Write(hyproto.TCPRequest(target)); err != nil {
		str.CancelRead(0)
		str.Close()
		return nil, err
	}
	ok, msg, err := hyproto.ReadTCPResponse(str)
	if err != nil {
		str.CancelRead(0)
		str.Close()
		return nil, err
	}
	if !ok {
		str.CancelRead(0)
		str.Close()
		return nil, fmt.Errorf("dial error: %s", msg)
	}
	return str, nil
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Sec+ru.Stime.Sec) + float64(ru.Utime.Usec+ru.Stime.Usec)/1e6
}

func run(o *options) int {
	start := time.Now()
	c, resp, err := connect(o)
	if err != nil {
		emit(result{"ok": false, "error": err.Error()})
		return 1
	}
	handshake := time.Since(start)
	if resp.StatusCode != hyproto.StatusAuthOK {
		emit(result{"ok": false, "status": resp.StatusCode, "error": fmt.Sprintf("authentication error, HTTP status code: %d", resp.StatusCode)})
		c.close()
		return 3
	}
	defer c.close()
	if o.authOnly {
		emit(result{"ok": true, "status": resp.StatusCode, "udp": resp.Header.Get("Hysteria-UDP"),
			"ccRx": resp.Header.Get("Hysteria-CC-RX"), "handshakeMs": handshake.Seconds() * 1000})
		return 0
	}
	switch {
	case o.dgramRaw > 0:
		err := c.conn.SendMessage(make([]byte, o.dgramRaw))
		r := result{"ok": err == nil, "payload": o.dgramRaw}
		if err != nil {
			r["error"] = err.Error()
		}
		emit(r)
		if err != nil {
			return 1
		}
		return 0
	case o.socks != "":
		return serveSocks(c, o.socks)
	case o.udpTarget != "":
		return udpRoundTrips(c, o)
	case o.target != "" && (o.download >= 0 || o.upload >= 0 || o.echo >= 0):
		return transfer(c, o)
	case o.target != "":
		ctx, cancel := context.WithTimeout(context.Background(), o.timeout)
		defer cancel()
		str, err := c.openTCP(ctx, o.target)
		if err != nil {
			emit(result{"ok": false, "error": err.Error()})
			return 1
		}
		str.CancelRead(0)
		str.Close()
		emit(result{"ok": true})
		return 0
	}
	fmt.Fprintln(os.Stderr, "refclient: nothing to do (see -h)")
	return 2
}

func transfer(c *client, o *options) int {
	ctx, cancel := context.WithTimeout(context.Background(), o.timeout)
	defer cancel()
	cpu0 := cpuSeconds()
	t0 := time.Now()
	var total int64
	var firstErr error
	var errMu sync.Mutex
	var wg sync.WaitGroup
	for i := 0; i < o.streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			n, err := oneTransfer(ctx, c, o)
			atomic.AddInt64(&total, n)
			if err != nil {
				errMu.Lock()
				if firstErr == nil {
					firstErr = err
				}
				errMu.Unlock()
			}
		}()
	}
	wg.Wait()
	el := time.Since(t0).Seconds()
	cpu := cpuSeconds() - cpu0
	r := result{"ok": firstErr == nil, "bytes": total, "seconds": el, "streams": o.streams,
		"mbitPerSec": float64(total) * 8 / el / 1e6, "cpuSeconds": cpu}
	if total > 0 {
		r["cpuSecondsPerGiB"] = cpu / (float64(total) / float64(1<<30))
	}
	if firstErr != nil {
		r["error"] = firstErr.Error()
	}
	emit(r)
	if firstErr != nil {
		return 1
	}
	return 0
}

// oneTransfer returns the payload bytes moved in the measured direction.
func oneTransfer(ctx context.Context, c *client, o *options) (int64, error) {
	str, err := c.openTCP(ctx, o.target)
	if err != nil {
		return 0, err
	}
	defer str.Close()
	if dl, ok := ctx.Deadline(); ok {
		_ = str.SetDeadline(dl)
	}
	switch {
	case o.echo >= 0:
		errc := make(chan error, 1)
		go func() {
			_, err := io.Copy(str, &hyproto.PatternReader{Remain: o.echo})
			if err == nil {
				err = str.Close()
			}
			errc <- err
		}()
		n, err := readChecked(str, o.echo, o.verify)
		if werr := <-errc; err == nil && werr != nil {
			err = werr
		}
		if err == nil && n != o.echo {
			err = fmt.Errorf("echo: got %d of %d bytes", n, o.echo)
		}
		return n, err
	case o.upload >= 0:
		n, err := io.Copy(str, &hyproto.PatternReader{Remain: o.upload})
		if err != nil {
			return n, err
		}
		if err := str.Close(); err != nil {
			return n, err
		}
		_, err = io.Copy(io.Discard, str)
		return n, err
	default:
		// Download: the target speaks first; we send nothing and FIN at once
		// only when reading to EOF is what was asked for.
		n, err := readChecked(str, o.download, o.verify)
		if err == nil && o.download > 0 && n != o.download {
			err = fmt.Errorf("download: got %d of %d bytes", n, o.download)
		}
		return n, err
	}
}

// readChecked reads want bytes (0: until EOF), optionally checking the pattern.
func readChecked(r io.Reader, want int64, verify bool) (int64, error) {
	buf := make([]byte, 256<<10)
	var off int64
	for want == 0 || off < want {
		b := buf
		if want > 0 && int64(len(b)) > want-off {
			b = b[:want-off]
		}
		n, err := r.Read(b)
		if n > 0 {
			if verify {
				if i := hyproto.CheckPattern(off, b[:n]); i >= 0 {
					return off, fmt.Errorf("byte %d differs from the pattern", off+int64(i))
				}
			}
			off += int64(n)
		}
		if err == io.EOF {
			if want > 0 && off < want {
				return off, io.ErrUnexpectedEOF
			}
			return off, nil
		}
		if err != nil {
			return off, err
		}
	}
	return off, nil
}

func udpRoundTrips(c *client, o *options) int {
	if !c.udp {
		emit(result{"ok": false, "error": "server did not enable UDP"})
		return 1
	}
	const session = 7
	replies := make(chan *hyproto.UDPMessage, 16)
	go func() {
		var d hyproto.Defragger
		for {
			b, err := c.conn.ReceiveMessage()
			if err != nil {
				close(replies)
				return
			}
			m, err := hyproto.ParseUDPMessage(b)
			if err != nil || m.SessionID != session {
				continue
			}
			if full := d.Feed(m); full != nil {
				replies <- full
			}
		}
	}()
	t0 := time.Now()
	for i := 0; i < o.udpCount; i++ {
		payload := make([]byte, o.udpSize)
		hyproto.FillPattern(int64(i), payload)
		binary.BigEndian.PutUint32(payload, uint32(i))
		m := &hyproto.UDPMessage{SessionID: session, PacketID: uint16(i + 1), Addr: o.udpTarget, Data: payload}
		for _, f := range hyproto.Fragment(m, 1150) {
			if err := c.conn.SendMessage(f.Serialize()); err != nil {
				emit(result{"ok": false, "error": "send: " + err.Error()})
				return 1
			}
		}
		select {
		case r, ok := <-replies:
			if !ok {
				emit(result{"ok": false, "error": "connection closed"})
				return 1
			}
			if !bytes.Equal(r.Data, payload) {
				emit(result{"ok": false, "error": fmt.Sprintf("round trip %d: reply differs (%d bytes)", i, len(r.Data))})
				return 1
			}
		case <-time.After(5 * time.Second):
			emit(result{"ok": false, "error": fmt.Sprintf("round trip %d: no reply", i)})
			return 1
		}
	}
	emit(result{"ok": true, "roundTrips": o.udpCount, "size": o.udpSize, "seconds": time.Since(t0).Seconds()})
	return 0
}
