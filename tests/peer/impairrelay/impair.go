package main

import (
	"container/heap"
	"fmt"
	"math/rand"
	"net/url"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// spec is the set of impairments of one direction. Percentages are 0..100.
type spec struct {
	Loss         float64       // independent random loss
	GEP, GER     float64       // Gilbert-Elliott: good->bad and bad->good per packet (GEP 0: off)
	GEBad        float64       // loss while bad
	GEGood       float64       // loss while good
	BurstN       int           // drop BurstN in a row ...
	BurstM       int           // ... out of every BurstM packets
	Reorder      float64       // share of packets held back
	ReorderDelay time.Duration // how long a held packet waits (gap mode: the longest it waits)
	ReorderGap   int           // >0: a held packet goes out right after this many later packets
	Dup          float64       // share of packets sent twice
	Delay        time.Duration // one-way delay
	Jitter       time.Duration // uniform +-Jitter on top of Delay, order kept
	RateMbit     float64       // bottleneck rate of UDP payload, Mbit/s (0: none)
	QueueBytes   int           // bottleneck FIFO size; a packet that does not fit is tail-dropped
	First        int64         // >0: loss, burst, reordering and duplication only hit the first N packets
}

const defaultReorderDelay = 10 * time.Millisecond

func (s spec) String() string {
	var p []string
	add := func(k string, v interface{}) { p = append(p, fmt.Sprintf("%s=%v", k, v)) }
	if s.Loss > 0 {
		add("loss", s.Loss)
	}
	if s.GEP > 0 {
		add("ge", fmt.Sprintf("%g:%g:%g:%g", s.GEP, s.GER, s.GEBad, s.GEGood))
	}
	if s.BurstN > 0 {
		add("burst", fmt.Sprintf("%d/%d", s.BurstN, s.BurstM))
	}
	if s.Reorder > 0 {
		add("reorder", s.Reorder)
		add("reorder-delay", s.ReorderDelay)
		if s.ReorderGap > 0 {
			add("reorder-gap", s.ReorderGap)
		}
	}
	if s.Dup > 0 {
		add("dup", s.Dup)
	}
	if s.Delay > 0 {
		add("delay", s.Delay)
	}
	if s.Jitter > 0 {
		add("jitter", s.Jitter)
	}
	if s.RateMbit > 0 {
		add("rate", s.RateMbit)
		add("queue", s.QueueBytes)
	}
	if s.First > 0 {
		add("first", s.First)
	}
	if len(p) == 0 {
		return "none"
	}
	return strings.Join(p, ",")
}

// parseSpecString applies "k=v,k=v" (as given on the command line) to s.
func parseSpecString(s *spec, text string) error {
	kv := url.Values{}
	for _, part := range strings.Split(text, ",") {
		part = strings.TrimSpace(part)
		if part == "" {
			continue
		}
		k, v, _ := strings.Cut(part, "=")
		kv.Add(k, v)
	}
	return applyValues(s, kv)
}

// applyValues changes only the keys present; "none" (or "reset") first clears everything.
func applyValues(s *spec, kv url.Values) error {
	if _, ok := kv["none"]; ok {
		*s = spec{}
	}
	if _, ok := kv["reset"]; ok {
		*s = spec{}
	}
	keys := make([]string, 0, len(kv))
	for k := range kv {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	for _, k := range keys {
		v := kv.Get(k)
		var err error
		switch k {
		case "none", "reset", "dir":
		case "loss":
			s.Loss, err = parsePct(v)
		case "ge":
			err = parseGE(s, v)
		case "burst":
			err = parseBurst(s, v)
		case "reorder":
			s.Reorder, err = parsePct(v)
		case "reorder-delay":
			s.ReorderDelay, err = parseDur(v)
		case "reorder-gap":
			s.ReorderGap, err = parseNonNegInt(v)
		case "dup":
			s.Dup, err = parsePct(v)
		case "delay":
			s.Delay, err = parseDur(v)
		case "jitter":
			s.Jitter, err = parseDur(v)
		case "rate":
			s.RateMbit, err = strconv.ParseFloat(v, 64)
			if err == nil && s.RateMbit < 0 {
				err = fmt.Errorf("negative")
			}
		case "queue":
			s.QueueBytes, err = parseBytes(v)
		case "first":
			var n int
			n, err = parseNonNegInt(v)
			s.First = int64(n)
		default:
			return fmt.Errorf("unknown impairment %q (known: loss ge burst reorder reorder-delay reorder-gap dup delay jitter rate queue first none)", k)
		}
		if err != nil {
			return fmt.Errorf("%s=%s: %v", k, v, err)
		}
	}
	if s.Reorder > 0 && s.ReorderDelay == 0 {
		s.ReorderDelay = defaultReorderDelay
	}
	if s.RateMbit > 0 && s.QueueBytes == 0 {
		// Without a size the queue holds 50 ms at the bottleneck rate.
		s.QueueBytes = int(s.RateMbit * 1e6 / 8 * 0.05)
	}
	return nil
}

func parsePct(v string) (float64, error) {
	f, err := strconv.ParseFloat(strings.TrimSuffix(v, "%"), 64)
	if err != nil {
		return 0, err
	}
	if f < 0 || f > 100 {
		return 0, fmt.Errorf("percentage out of 0..100")
	}
	return f, nil
}

func parseDur(v string) (time.Duration, error) {
	if n, err := strconv.ParseFloat(v, 64); err == nil {
		return time.Duration(n * float64(time.Millisecond)), nil // bare numbers are milliseconds
	}
	d, err := time.ParseDuration(v)
	if err == nil && d < 0 {
		err = fmt.Errorf("negative")
	}
	return d, err
}

func parseNonNegInt(v string) (int, error) {
	n, err := strconv.Atoi(v)
	if err == nil && n < 0 {
		err = fmt.Errorf("negative")
	}
	return n, err
}

// parseBytes accepts plain bytes or the suffixes k/m (1000-based) and KiB/MiB.
func parseBytes(v string) (int, error) {
	mult := 1.0
	for _, suf := range []struct {
		s string
		m float64
	}{{"KiB", 1024}, {"MiB", 1 << 20}, {"k", 1e3}, {"K", 1e3}, {"m", 1e6}, {"M", 1e6}} {
		if strings.HasSuffix(v, suf.s) {
			v, mult = strings.TrimSuffix(v, suf.s), suf.m
			break
		}
	}
	f, err := strconv.ParseFloat(v, 64)
	if err != nil {
		return 0, err
	}
	if f < 0 {
		return 0, fmt.Errorf("negative")
	}
	return int(f * mult), nil
}

// parseGE reads "P:R[:BAD[:GOOD]]" in percent; BAD defaults to 100, GOOD to 0.
func parseGE(s *spec, v string) error {
	f := strings.Split(v, ":")
	if len(f) < 2 || len(f) > 4 {
		return fmt.Errorf("want P:R[:BAD[:GOOD]]")
	}
	vals := []float64{0, 0, 100, 0}
	for i, x := range f {
		p, err := parsePct(x)
		if err != nil {
			return err
		}
		vals[i] = p
	}
	s.GEP, s.GER, s.GEBad, s.GEGood = vals[0], vals[1], vals[2], vals[3]
	return nil
}

// parseBurst reads "N/M": N packets in a row dropped out of every M.
func parseBurst(s *spec, v string) error {
	a, b, ok := strings.Cut(v, "/")
	if !ok {
		return fmt.Errorf("want N/M")
	}
	n, err1 := parseNonNegInt(a)
	m, err2 := parseNonNegInt(b)
	if err1 != nil || err2 != nil || (n > 0 && m < n) || (n > 0 && m == 0) {
		return fmt.Errorf("want N/M with 0 <= N <= M")
	}
	s.BurstN, s.BurstM = n, m
	return nil
}

// ---------------------------------------------------------------------------

// pkt is a datagram waiting in a direction's schedule.
type pkt struct {
	buf     []byte
	release time.Time
	seq     uint64 // ties on release keep arrival order
	index   int    // position in the heap
	gapLeft int    // gap-mode reordering: later packets still to pass it
}

type pktHeap []*pkt

func (h pktHeap) Len() int { return len(h) }
func (h pktHeap) Less(i, j int) bool {
	if h[i].release.Equal(h[j].release) {
		return h[i].seq < h[j].seq
	}
	return h[i].release.Before(h[j].release)
}
func (h pktHeap) Swap(i, j int) {
	h[i], h[j] = h[j], h[i]
	h[i].index = i
	h[j].index = j
}
func (h *pktHeap) Push(x interface{}) {
	p := x.(*pkt)
	p.index = len(*h)
	*h = append(*h, p)
}
func (h *pktHeap) Pop() interface{} {
	old := *h
	n := len(old)
	p := old[n-1]
	old[n-1] = nil
	*h = old[:n-1]
	p.index = -1
	return p
}

// counters of one direction; read without the lock for /stats.
type dirStats struct {
	Received       uint64 `json:"received"`
	ReceivedBytes  uint64 `json:"receivedBytes"`
	Forwarded      uint64 `json:"forwarded"`
	ForwardedBytes uint64 `json:"forwardedBytes"`
	Dropped        uint64 `json:"dropped"` // random, Gilbert-Elliott and burst loss
	Duplicated     uint64 `json:"duplicated"`
	Reordered      uint64 `json:"reordered"`
	QueueDrops     uint64 `json:"queueDrops"` // tail drops at the bottleneck
	NoPeer         uint64 `json:"noPeer"`     // server datagrams before any client datagram
	SendErrors     uint64 `json:"sendErrors"`
	Queued         int64  `json:"queued"` // datagrams scheduled right now
}

func (s *dirStats) snapshot() dirStats {
	return dirStats{
		Received:       atomic.LoadUint64(&s.Received),
		ReceivedBytes:  atomic.LoadUint64(&s.ReceivedBytes),
		Forwarded:      atomic.LoadUint64(&s.Forwarded),
		ForwardedBytes: atomic.LoadUint64(&s.ForwardedBytes),
		Dropped:        atomic.LoadUint64(&s.Dropped),
		Duplicated:     atomic.LoadUint64(&s.Duplicated),
		Reordered:      atomic.LoadUint64(&s.Reordered),
		QueueDrops:     atomic.LoadUint64(&s.QueueDrops),
		NoPeer:         atomic.LoadUint64(&s.NoPeer),
		SendErrors:     atomic.LoadUint64(&s.SendErrors),
		Queued:         atomic.LoadInt64(&s.Queued),
	}
}

// direction decides the fate of each datagram of one way and schedules the
// delayed ones. Every datagram draws once from each random stream whatever
// the settings, so datagram k meets the same luck for a given seed and
// direction however the other knobs are set.
type direction struct {
	name  string
	send  func(w *batchWriter, bufs [][]byte) int // writes datagrams out, returns how many went
	stats dirStats

	mu          sync.Mutex
	spec        spec
	n           int64 // datagrams seen
	geBad       bool
	rLoss       *rand.Rand
	rGE         *rand.Rand
	rReorder    *rand.Rand
	rDup        *rand.Rand
	rJitter     *rand.Rand
	linkFree    time.Time // when the bottleneck has sent everything accepted so far
	lastRelease time.Time // in-order release floor (jitter never reorders)
	sched       pktHeap
	held        []*pkt // gap-mode reordered datagrams waiting for later ones
	seq         uint64
	wake        chan struct{}
	pool        sync.Pool
}

func newDirection(name string, seed int64, salt int64, sp spec, send func(w *batchWriter, bufs [][]byte) int) *direction {
	src := func(kind int64) *rand.Rand { return rand.New(rand.NewSource(seed*1000003 + salt*101 + kind)) }
	d := &direction{
		name: name, send: send, spec: sp,
		rLoss: src(1), rGE: src(2), rReorder: src(3), rDup: src(4), rJitter: src(5),
		wake: make(chan struct{}, 1),
	}
	d.pool.New = func() interface{} { b := make([]byte, 0, 2048); return &b }
	return d
}

func (d *direction) setSpec(f func(*spec) error) (spec, error) {
	d.mu.Lock()
	defer d.mu.Unlock()
	s := d.spec
	if err := f(&s); err != nil {
		return d.spec, err
	}
	d.spec = s
	return s, nil
}

func (d *direction) getSpec() spec {
	d.mu.Lock()
	defer d.mu.Unlock()
	return d.spec
}

func pct(r *rand.Rand, p float64) bool {
	x := r.Float64() * 100 // always drawn: keeps the streams aligned
	return x < p
}

// process takes one arriving datagram (b is only borrowed) and schedules the
// copies that wait; it returns how many copies are due at once (0-2), which
// the caller sends from b before reusing it.
func (d *direction) process(b []byte, now time.Time) int {
	atomic.AddUint64(&d.stats.Received, 1)
	atomic.AddUint64(&d.stats.ReceivedBytes, uint64(len(b)))

	d.mu.Lock()
	s := &d.spec
	d.n++
	inScope := s.First == 0 || d.n <= s.First

	// Loss: every stream draws for every datagram.
	lossHit := pct(d.rLoss, s.Loss)
	geDraw := d.rGE.Float64() * 100
	geLossDraw := d.rGE.Float64() * 100
	reorderHit := pct(d.rReorder, s.Reorder)
	dupHit := pct(d.rDup, s.Dup)
	jitterDraw := d.rJitter.Float64()*2 - 1

	drop := false
	if s.GEP > 0 {
		// state moves first, then the datagram meets the state's loss rate
		if d.geBad {
			if geDraw < s.GER {
				d.geBad = false
			}
		} else if geDraw < s.GEP {
			d.geBad = true
		}
		rate := s.GEGood
		if d.geBad {
			rate = s.GEBad
		}
		if inScope && geLossDraw < rate {
			drop = true
		}
	}
	if inScope && lossHit {
		drop = true
	}
	if inScope && s.BurstN > 0 && s.BurstM > 0 && (d.n-1)%int64(s.BurstM) >= int64(s.BurstM-s.BurstN) {
		drop = true
	}
	if drop {
		d.mu.Unlock()
		atomic.AddUint64(&d.stats.Dropped, 1)
		return 0
	}
	copies := 1
	if inScope && dupHit {
		copies = 2
		atomic.AddUint64(&d.stats.Duplicated, 1)
	}
	reorder := inScope && reorderHit

	sendNow := 0
	for c := 0; c < copies; c++ {
		dep := now
		if s.RateMbit > 0 {
			if d.linkFree.Before(now) {
				d.linkFree = now
			}
			bytesPerSec := s.RateMbit * 1e6 / 8
			backlog := float64(d.linkFree.Sub(now)) / float64(time.Second) * bytesPerSec
			if backlog+float64(len(b)) > float64(s.QueueBytes) {
				atomic.AddUint64(&d.stats.QueueDrops, 1)
				continue
			}
			d.linkFree = d.linkFree.Add(time.Duration(float64(len(b)) / bytesPerSec * float64(time.Second)))
			dep = d.linkFree
		}
		release := dep.Add(s.Delay)
		if s.Jitter > 0 {
			release = release.Add(time.Duration(jitterDraw * float64(s.Jitter)))
			if release.Before(dep) {
				release = dep
			}
		}
		held := reorder && c == 0
		if !held {
			if release.Before(d.lastRelease) {
				release = d.lastRelease
			}
			d.lastRelease = release
		}
		d.seq++
		mySeq := d.seq
		// Later datagrams overtake held ones; in gap mode a held one leaves
		// right behind the datagram that completes its gap.
		if !held && len(d.held) > 0 {
			keep := d.held[:0]
			for _, h := range d.held {
				h.gapLeft--
				if h.gapLeft > 0 {
					keep = append(keep, h)
					continue
				}
				if h.index >= 0 && release.Before(h.release) {
					d.seq++
					h.release, h.seq = release, d.seq
					heap.Fix(&d.sched, h.index)
				}
			}
			for i := len(keep); i < len(d.held); i++ {
				d.held[i] = nil
			}
			d.held = keep
		}
		if !held && !release.After(now) && len(d.sched) == 0 {
			sendNow++
			continue
		}
		bp := d.pool.Get().(*[]byte)
		buf := append((*bp)[:0], b...)
		p := &pkt{buf: buf, release: release}
		if held {
			atomic.AddUint64(&d.stats.Reordered, 1)
			p.release = release.Add(s.ReorderDelay)
			if s.ReorderGap > 0 {
				p.gapLeft = s.ReorderGap
				d.held = append(d.held, p)
			}
		}
		p.seq = mySeq
		heap.Push(&d.sched, p)
		atomic.AddInt64(&d.stats.Queued, 1)
		if p.index == 0 {
			select {
			case d.wake <- struct{}{}:
			default:
			}
		}
	}
	d.mu.Unlock()
	return sendNow
}

// out sends datagrams and counts them.
func (d *direction) out(w *batchWriter, bufs [][]byte) {
	if len(bufs) == 0 {
		return
	}
	ok := d.send(w, bufs)
	var bytes uint64
	for _, b := range bufs {
		bytes += uint64(len(b))
	}
	if ok < len(bufs) {
		atomic.AddUint64(&d.stats.SendErrors, uint64(len(bufs)-ok))
		bytes = 0
		for _, b := range bufs[:ok] { // close enough: failures are rare
			bytes += uint64(len(b))
		}
	}
	atomic.AddUint64(&d.stats.Forwarded, uint64(ok))
	atomic.AddUint64(&d.stats.ForwardedBytes, bytes)
}

// run sends scheduled datagrams when due: one timer for the whole schedule.
func (d *direction) run(stop <-chan struct{}) {
	const slack = 50 * time.Microsecond // send what is due this soon in the same wake-up
	timer := time.NewTimer(time.Hour)
	if !timer.Stop() {
		<-timer.C
	}
	batch := make([]*pkt, 0, batchSize)
	bufs := make([][]byte, 0, batchSize)
	w := newBatchWriter()
	for {
		d.mu.Lock()
		now := time.Now()
		for len(d.sched) > 0 && len(batch) < cap(batch) && !d.sched[0].release.After(now.Add(slack)) {
			p := heap.Pop(&d.sched).(*pkt)
			batch = append(batch, p)
		}
		var wait time.Duration = -1
		if len(d.sched) > 0 {
			wait = d.sched[0].release.Sub(now)
		}
		d.mu.Unlock()
		if len(batch) > 0 {
			for _, p := range batch {
				bufs = append(bufs, p.buf)
			}
			d.out(w, bufs)
			atomic.AddInt64(&d.stats.Queued, -int64(len(batch)))
			for i, p := range batch {
				b := p.buf[:0]
				d.pool.Put(&b)
				batch[i] = nil
				bufs[i] = nil
			}
			bufs = bufs[:0]
			full := len(batch) == cap(batch)
			batch = batch[:0]
			if full {
				continue
			}
			if wait >= 0 && wait < slack {
				continue
			}
		}
		if wait < 0 {
			select {
			case <-d.wake:
			case <-stop:
				return
			}
			continue
		}
		timer.Reset(wait)
		select {
		case <-timer.C:
		case <-d.wake:
			if !timer.Stop() {
				<-timer.C
			}
		case <-stop:
			return
		}
	}
}
