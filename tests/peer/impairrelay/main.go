// impairrelay is a UDP relay for transport tests: it sits between a QUIC
// client and server on loopback and impairs each direction on its own (loss,
// burst loss, reordering, duplication, delay with jitter, a rate-limited
// bottleneck with a bounded queue), deterministically for a given seed. On
// command it starts answering the client from a new port, so the server's
// address as the client sees it changes in the middle of a connection.
//
//	impairrelay -server 127.0.0.1:4433 [-listen 127.0.0.1:0] [-addr-file F]
//	            [-control 127.0.0.1:0] [-seed 1] [-both SPEC] [-up SPEC] [-down SPEC]
//
// SPEC is "key=value,..." (see usage). "up" is client to server, "down" is
// server to client. Control (HTTP on loopback): GET /stats, GET /config,
// POST /set?dir=up|down|both&key=value..., POST /rebind[?old=keep|drop][&after=BYTES].
//
// Subcommands "sink" and "source" measure the relay's own capacity.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/netip"
	"os"
	"os/signal"
	"path/filepath"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

const usageSpec = `SPEC keys (comma separated, e.g. "delay=20ms,loss=1"):
  loss=P            independent random loss, percent
  ge=P:R[:BAD[:GOOD]]  Gilbert-Elliott burst loss: P%% good->bad, R%% bad->good per
                    datagram, loss BAD%% (100) in the bad state, GOOD%% (0) in the good
  burst=N/M         drop N datagrams in a row out of every M
  reorder=P         hold back P%% of datagrams: they go out reorder-delay later
  reorder-delay=D   (10ms) hold time; with reorder-gap the longest hold
  reorder-gap=K     a held datagram goes out right after K later datagrams
  dup=P             send P%% of datagrams twice
  delay=D           one-way delay (bare numbers are ms)
  jitter=D          uniform +-D on the delay; datagram order is kept
  rate=MBIT         bottleneck rate (UDP payload, Mbit/s)
  queue=BYTES       bottleneck FIFO (tail drop); k/m or KiB/MiB suffixes; default 50 ms at the rate
  first=N           loss, burst, reorder and dup only hit the first N datagrams
  none              clear everything (in /set: start from scratch)
Delay, jitter and rate are the path itself and always apply.
`

type listenSock struct {
	conn *net.UDPConn
	bc   batchConn
	addr netip.AddrPort
	drop atomic.Bool // client datagrams arriving here are dropped (after a rebind with old=drop)
	in   uint64      // client datagrams received here
	out  uint64      // datagrams sent to the client from here
}

// peer is the client's address in both forms the socket calls want.
type peer struct {
	ap netip.AddrPort
	ua *net.UDPAddr
}

type relay struct {
	server   netip.AddrPort
	upstream *net.UDPConn // connected to the server
	upBatch  batchConn
	up, down *direction

	mu      sync.Mutex
	socks   []*listenSock
	active  atomic.Pointer[listenSock] // answers the client
	client  atomic.Pointer[peer]
	rebinds int
	// armed rebind: once this many bytes went to the client (0: none)
	rebindAt   atomic.Uint64
	rebindDrop atomic.Bool
	quiet      bool
	bufSize    int
	started    time.Time
	stop       chan struct{}
}

func main() {
	if len(os.Args) > 1 {
		switch os.Args[1] {
		case "sink":
			benchSink(os.Args[2:])
			return
		case "source":
			benchSource(os.Args[2:])
			return
		}
	}
	log.SetFlags(0)
	log.SetPrefix("impairrelay: ")
	var (
		listen   = flag.String("listen", "127.0.0.1:0", "UDP address the client talks to")
		server   = flag.String("server", "", "server UDP address (required)")
		addrFile = flag.String("addr-file", "", "write the bound listen address here (atomic rename)")
		control  = flag.String("control", "", "HTTP control address, e.g. 127.0.0.1:0")
		seed     = flag.Int64("seed", 1, "random seed; the same seed gives the same fate to datagram k")
		both     = flag.String("both", "", "SPEC for both directions (applied before -up/-down)")
		upSpec   = flag.String("up", "", "SPEC for client->server")
		downSpec = flag.String("down", "", "SPEC for server->client")
		sockBuf  = flag.Int("sockbuf", 16<<20, "socket send/receive buffer bytes")
		quiet    = flag.Bool("quiet", false, "no start-up and rebind lines")
		rebindAt = flag.Uint64("rebind-after", 0, "change the port towards the client once this many bytes went to it (0: only on command)")
		oldMode  = flag.String("rebind-old", "keep", "after a port change the old port keeps forwarding the client's datagrams (keep) or drops them (drop)")
	)
	flag.Usage = func() {
		fmt.Fprintf(os.Stderr, "usage: impairrelay -server ADDR [flags]\n       impairrelay sink|source -h\n\n")
		flag.PrintDefaults()
		fmt.Fprintf(os.Stderr, "\n"+usageSpec)
	}
	flag.Parse()
	if *server == "" {
		flag.Usage()
		os.Exit(2)
	}
	var us, ds spec
	for _, p := range []struct {
		dst  []*spec
		text string
	}{{[]*spec{&us, &ds}, *both}, {[]*spec{&us}, *upSpec}, {[]*spec{&ds}, *downSpec}} {
		for _, d := range p.dst {
			if err := parseSpecString(d, p.text); err != nil {
				log.Fatalf("bad SPEC %q: %v", p.text, err)
			}
		}
	}
	srvAddr, err := net.ResolveUDPAddr("udp", *server)
	if err != nil {
		log.Fatalf("server address: %v", err)
	}
	if *oldMode != "keep" && *oldMode != "drop" {
		log.Fatalf("-rebind-old must be keep or drop")
	}
	r := &relay{quiet: *quiet, server: netip.AddrPortFrom(srvAddr.AddrPort().Addr().Unmap(), srvAddr.AddrPort().Port()), bufSize: *sockBuf, started: time.Now(), stop: make(chan struct{})}
	r.upstream, err = net.DialUDP("udp", nil, srvAddr)
	if err != nil {
		log.Fatalf("upstream socket: %v", err)
	}
	setBuffers(r.upstream, *sockBuf)
	r.upBatch = newBatchConn(r.upstream)
	r.up = newDirection("up", *seed, 1, us, func(w *batchWriter, bufs [][]byte) int {
		return w.write(r.upBatch, nil, bufs)
	})
	r.down = newDirection("down", *seed, 2, ds, r.sendDown)
	r.rebindAt.Store(*rebindAt)
	r.rebindDrop.Store(*oldMode == "drop")
	ls, err := r.bind(*listen)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	r.active.Store(ls)

	go r.up.run(r.stop)
	go r.down.run(r.stop)
	go r.readServer()

	if *control != "" {
		cl, err := net.Listen("tcp", *control)
		if err != nil {
			log.Fatalf("control: %v", err)
		}
		go func() { _ = http.Serve(cl, r.controlHandler(*quiet)) }()
		log.Printf("control listening on %s", cl.Addr())
	}
	if *addrFile != "" {
		if err := writeAtomic(*addrFile, ls.addr.String()); err != nil {
			log.Fatalf("addr-file: %v", err)
		}
	}
	if !*quiet {
		log.Printf("listening on %s -> %s (seed %d; up: %s; down: %s)", ls.addr, r.server, *seed, us, ds)
	}

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	<-sig
	close(r.stop)
	js, _ := json.Marshal(r.stats())
	log.Printf("stats %s", js)
}

func writeAtomic(path, text string) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), ".addr*")
	if err != nil {
		return err
	}
	if _, err := tmp.WriteString(text + "\n"); err != nil {
		tmp.Close()
		return err
	}
	tmp.Close()
	return os.Rename(tmp.Name(), path)
}

// setBuffers asks for large socket buffers, beyond the sysctl caps when
// running as root, so bursts at high rates are not lost in the kernel.
func setBuffers(c *net.UDPConn, n int) {
	if rc, err := c.SyscallConn(); err == nil {
		_ = rc.Control(func(fd uintptr) {
			if syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUFFORCE, n) != nil {
				_ = c.SetReadBuffer(n)
			}
			if syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_SNDBUFFORCE, n) != nil {
				_ = c.SetWriteBuffer(n)
			}
		})
	}
}

// bind opens a client-side socket and starts reading it.
func (r *relay) bind(addr string) (*listenSock, error) {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	c, err := net.ListenUDP("udp", ua)
	if err != nil {
		return nil, err
	}
	setBuffers(c, r.bufSize)
	ls := &listenSock{conn: c, bc: newBatchConn(c), addr: c.LocalAddr().(*net.UDPAddr).AddrPort()}
	r.mu.Lock()
	r.socks = append(r.socks, ls)
	r.mu.Unlock()
	go r.readClient(ls)
	return ls, nil
}

func (r *relay) readClient(ls *listenSock) {
	br := newBatchReader(65536)
	w := newBatchWriter()
	now := make([][]byte, 0, 2*batchSize)
	for {
		n, err := ls.bc.ReadBatch(br.msgs, 0)
		if err != nil {
			select {
			case <-r.stop:
				return
			default:
			}
			if isClosed(err) {
				return
			}
			continue // e.g. ICMP errors surfacing on the socket
		}
		atomic.AddUint64(&ls.in, uint64(n))
		if ls.drop.Load() {
			continue
		}
		t := time.Now()
		for i := 0; i < n; i++ {
			m := &br.msgs[i]
			ua, ok := m.Addr.(*net.UDPAddr)
			if !ok {
				continue
			}
			// The latest client source is where answers go (follows a
			// client that moves, like a NAT would).
			from := ua.AddrPort()
			from = netip.AddrPortFrom(from.Addr().Unmap(), from.Port())
			if cur := r.client.Load(); cur == nil || cur.ap != from {
				r.client.Store(&peer{ap: from, ua: net.UDPAddrFromAddrPort(from)})
			}
			b := m.Buffers[0][:m.N]
			for k := r.up.process(b, t); k > 0; k-- {
				now = append(now, b)
			}
		}
		r.up.out(w, now)
		for i := range now {
			now[i] = nil
		}
		now = now[:0]
	}
}

func (r *relay) readServer() {
	br := newBatchReader(65536)
	w := newBatchWriter()
	now := make([][]byte, 0, 2*batchSize)
	for {
		n, err := r.upBatch.ReadBatch(br.msgs, 0)
		if err != nil {
			select {
			case <-r.stop:
				return
			default:
			}
			if isClosed(err) {
				return
			}
			continue // the server not listening yet/anymore: ECONNREFUSED
		}
		if r.client.Load() == nil {
			atomic.AddUint64(&r.down.stats.Received, uint64(n))
			atomic.AddUint64(&r.down.stats.NoPeer, uint64(n))
			continue
		}
		t := time.Now()
		for i := 0; i < n; i++ {
			m := &br.msgs[i]
			b := m.Buffers[0][:m.N]
			for k := r.down.process(b, t); k > 0; k-- {
				now = append(now, b)
			}
		}
		r.down.out(w, now)
		for i := range now {
			now[i] = nil
		}
		now = now[:0]
	}
}

func isClosed(err error) bool {
	return err != nil && (err == net.ErrClosed || (func() bool { oe, ok := err.(*net.OpError); return ok && oe.Err == net.ErrClosed })())
}

func (r *relay) sendDown(w *batchWriter, bufs [][]byte) int {
	ls := r.active.Load()
	to := r.client.Load()
	n := w.write(ls.bc, to.ua, bufs)
	atomic.AddUint64(&ls.out, uint64(n))
	if at := r.rebindAt.Load(); at > 0 {
		var sum uint64
		for _, b := range bufs[:n] {
			sum += uint64(len(b))
		}
		// forwardedBytes is counted after this returns: add this batch
		if atomic.LoadUint64(&r.down.stats.ForwardedBytes)+sum >= at && r.rebindAt.CompareAndSwap(at, 0) {
			r.doRebind(0, r.rebindDrop.Load(), "after "+fmt.Sprint(at)+" bytes")
		}
	}
	return n
}

func (r *relay) doRebind(port int, drop bool, why string) (old, cur *listenSock, err error) {
	old, cur, err = r.rebind(port, drop)
	if err != nil {
		log.Printf("rebind failed: %v", err)
		return
	}
	mode := "keep"
	if drop {
		mode = "drop"
	}
	if !r.quiet {
		log.Printf("rebind (%s): answering the client from %s now (old %s: %s)", why, cur.addr, old.addr, mode)
	}
	return
}

// rebind makes a new socket the one that answers the client; the old one
// keeps forwarding what the client still sends to it unless drop is set.
func (r *relay) rebind(port int, drop bool) (old, cur *listenSock, err error) {
	old = r.active.Load()
	addr := netip.AddrPortFrom(old.addr.Addr(), uint16(port))
	cur, err = r.bind(addr.String())
	if err != nil {
		return old, nil, err
	}
	old.drop.Store(drop)
	r.active.Store(cur)
	r.mu.Lock()
	r.rebinds++
	r.mu.Unlock()
	return old, cur, nil
}

type sockStats struct {
	Addr   string `json:"addr"`
	Active bool   `json:"active"`
	Drop   bool   `json:"drop"`
	In     uint64 `json:"in"`
	Out    uint64 `json:"out"`
}

type relayStats struct {
	Listen  string      `json:"listen"`
	Server  string      `json:"server"`
	Client  string      `json:"client"`
	Seconds float64     `json:"seconds"`
	Rebinds int         `json:"rebinds"`
	Up      dirStats    `json:"up"`
	Down    dirStats    `json:"down"`
	Sockets []sockStats `json:"sockets"`
}

func (r *relay) stats() relayStats {
	st := relayStats{
		Listen:  r.active.Load().addr.String(),
		Server:  r.server.String(),
		Seconds: time.Since(r.started).Seconds(),
		Up:      r.up.stats.snapshot(),
		Down:    r.down.stats.snapshot(),
	}
	if c := r.client.Load(); c != nil {
		st.Client = c.ap.String()
	}
	act := r.active.Load()
	r.mu.Lock()
	st.Rebinds = r.rebinds
	for _, s := range r.socks {
		st.Sockets = append(st.Sockets, sockStats{Addr: s.addr.String(), Active: s == act, Drop: s.drop.Load(),
			In: atomic.LoadUint64(&s.in), Out: atomic.LoadUint64(&s.out)})
	}
	r.mu.Unlock()
	return st
}

func (r *relay) controlHandler(quiet bool) http.Handler {
	mux := http.NewServeMux()
	reply := func(w http.ResponseWriter, v interface{}) {
		w.Header().Set("Content-Type", "application/json")
		js, _ := json.Marshal(v)
		w.Write(append(js, '\n'))
	}
	fail := func(w http.ResponseWriter, code int, format string, a ...interface{}) {
		w.Header().Set("Content-Type", "application/json")
		js, _ := json.Marshal(map[string]interface{}{"ok": false, "error": fmt.Sprintf(format, a...)})
		w.WriteHeader(code)
		w.Write(append(js, '\n'))
	}
	config := func() map[string]string {
		return map[string]string{"up": r.up.getSpec().String(), "down": r.down.getSpec().String()}
	}
	mux.HandleFunc("/stats", func(w http.ResponseWriter, req *http.Request) { reply(w, r.stats()) })
	mux.HandleFunc("/config", func(w http.ResponseWriter, req *http.Request) { reply(w, config()) })
	mux.HandleFunc("/set", func(w http.ResponseWriter, req *http.Request) {
		if req.Method != http.MethodPost {
			fail(w, http.StatusMethodNotAllowed, "use POST")
			return
		}
		q := req.URL.Query()
		var dirs []*direction
		switch q.Get("dir") {
		case "", "both":
			dirs = []*direction{r.up, r.down}
		case "up":
			dirs = []*direction{r.up}
		case "down":
			dirs = []*direction{r.down}
		default:
			fail(w, http.StatusBadRequest, "dir must be up, down or both")
			return
		}
		// Check first so a bad request changes neither direction.
		var probe spec
		if err := applyValues(&probe, q); err != nil {
			fail(w, http.StatusBadRequest, "%v", err)
			return
		}
		for _, d := range dirs {
			s, _ := d.setSpec(func(s *spec) error { return applyValues(s, q) })
			if !quiet {
				log.Printf("set %s: %s", d.name, s)
			}
		}
		reply(w, config())
	})
	mux.HandleFunc("/rebind", func(w http.ResponseWriter, req *http.Request) {
		if req.Method != http.MethodPost {
			fail(w, http.StatusMethodNotAllowed, "use POST")
			return
		}
		q := req.URL.Query()
		drop := false
		switch q.Get("old") {
		case "", "keep":
		case "drop":
			drop = true
		default:
			fail(w, http.StatusBadRequest, "old must be keep or drop")
			return
		}
		port := 0
		if p := q.Get("port"); p != "" {
			if _, err := fmt.Sscanf(p, "%d", &port); err != nil || port < 0 || port > 65535 {
				fail(w, http.StatusBadRequest, "bad port")
				return
			}
		}
		if a := q.Get("after"); a != "" {
			var at uint64
			if _, err := fmt.Sscanf(a, "%d", &at); err != nil {
				fail(w, http.StatusBadRequest, "bad after")
				return
			}
			r.rebindDrop.Store(drop)
			r.rebindAt.Store(at)
			reply(w, map[string]interface{}{"ok": true, "armed": at})
			return
		}
		old, cur, err := r.doRebind(port, drop, "on command")
		if err != nil {
			fail(w, http.StatusInternalServerError, "bind: %v", err)
			return
		}
		reply(w, map[string]interface{}{"ok": true, "addr": cur.addr.String(), "old": old.addr.String(), "oldDrop": drop})
	})
	return mux
}
