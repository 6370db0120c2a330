package main

import (
	"container/heap"
	"encoding/binary"
	"reflect"
	"testing"
	"time"
)

var t0 = time.Unix(1000, 0)

func mustSpec(t *testing.T, text string) spec {
	t.Helper()
	var s spec
	if err := parseSpecString(&s, text); err != nil {
		t.Fatalf("parse %q: %v", text, err)
	}
	return s
}

// feed pushes n datagrams (8-byte index + padding to size) at the given
// spacing and returns the indices in the order they would leave the relay.
func feed(t *testing.T, seed int64, text string, n, size int, gap time.Duration) []int {
	out, _ := feedDir(t, seed, text, n, size, gap)
	return out
}

func feedDir(t *testing.T, seed int64, text string, n, size int, gap time.Duration) ([]int, *direction) {
	t.Helper()
	d := newDirection("test", seed, 1, mustSpec(t, text), nil)
	var out []int
	b := make([]byte, size)
	for i := 0; i < n; i++ {
		binary.BigEndian.PutUint64(b, uint64(i))
		now := t0.Add(time.Duration(i) * gap)
		// Whatever is due before this arrival leaves first.
		for len(d.sched) > 0 && d.sched[0].release.Before(now) {
			p := heap.Pop(&d.sched).(*pkt)
			out = append(out, int(binary.BigEndian.Uint64(p.buf)))
		}
		for k := d.process(b, now); k > 0; k-- {
			out = append(out, i)
		}
	}
	for len(d.sched) > 0 {
		p := heap.Pop(&d.sched).(*pkt)
		out = append(out, int(binary.BigEndian.Uint64(p.buf)))
	}
	return out, d
}

func TestSpecParsing(t *testing.T) {
	cases := []struct {
		text string
		want spec
	}{
		{"loss=1.5,delay=20ms,jitter=2", spec{Loss: 1.5, Delay: 20 * time.Millisecond, Jitter: 2 * time.Millisecond}},
		{"ge=1:25", spec{GEP: 1, GER: 25, GEBad: 100}},
		{"ge=2:30:80:1", spec{GEP: 2, GER: 30, GEBad: 80, GEGood: 1}},
		{"burst=3/100,first=24", spec{BurstN: 3, BurstM: 100, First: 24}},
		{"reorder=5", spec{Reorder: 5, ReorderDelay: defaultReorderDelay}},
		{"reorder=5,reorder-gap=3,reorder-delay=50ms", spec{Reorder: 5, ReorderGap: 3, ReorderDelay: 50 * time.Millisecond}},
		{"rate=50,queue=250k", spec{RateMbit: 50, QueueBytes: 250000}},
		{"rate=8", spec{RateMbit: 8, QueueBytes: 50000}},
		{"queue=1MiB", spec{QueueBytes: 1 << 20}},
		{"dup=5,none", spec{Dup: 5}}, // "none" clears before the other keys apply
	}
	for _, c := range cases {
		if got := mustSpec(t, c.text); !reflect.DeepEqual(got, c.want) {
			t.Errorf("%q: got %+v want %+v", c.text, got, c.want)
		}
	}
	for _, bad := range []string{"loss=101", "loss=x", "ge=1", "burst=5/3", "bogus=1", "delay=-1ms", "rate=-3"} {
		var s spec
		if err := parseSpecString(&s, bad); err == nil {
			t.Errorf("%q: accepted", bad)
		}
	}
}

func TestSameSeedSameFate(t *testing.T) {
	const text = "loss=10,reorder=5,dup=5,delay=20ms,jitter=5ms,ge=1:30"
	a := feed(t, 7, text, 5000, 1200, 100*time.Microsecond)
	b := feed(t, 7, text, 5000, 1200, 100*time.Microsecond)
	c := feed(t, 8, text, 5000, 1200, 100*time.Microsecond)
	if !reflect.DeepEqual(a, b) {
		t.Fatal("same seed, different outcome")
	}
	if reflect.DeepEqual(a, c) {
		t.Fatal("different seeds, same outcome")
	}
	// Loss draws do not depend on the other knobs: datagram k is lost with
	// loss=10 alone exactly when it is lost with everything else on too.
	lostAlone := missing(feed(t, 7, "loss=10", 5000, 1200, 0), 5000)
	lostAll := missing(feed(t, 7, "loss=10,reorder=5,dup=5,delay=20ms,jitter=5ms", 5000, 1200, 100*time.Microsecond), 5000)
	if !reflect.DeepEqual(lostAlone, lostAll) {
		t.Fatal("loss pattern changed with the other knobs")
	}
	if n := len(lostAlone); n < 400 || n > 600 {
		t.Fatalf("loss=10 lost %d of 5000", n)
	}
}

func missing(out []int, n int) []int {
	seen := make([]bool, n)
	for _, i := range out {
		seen[i] = true
	}
	var m []int
	for i, s := range seen {
		if !s {
			m = append(m, i)
		}
	}
	return m
}

func TestBurstAndFirst(t *testing.T) {
	lost := missing(feed(t, 1, "burst=3/10", 30, 100, 0), 30)
	if want := []int{7, 8, 9, 17, 18, 19, 27, 28, 29}; !reflect.DeepEqual(lost, want) {
		t.Fatalf("burst=3/10 lost %v want %v", lost, want)
	}
	// first=N: loss only among the first N; the path delay keeps applying.
	out := feed(t, 1, "loss=50,first=40,delay=5ms", 1000, 100, time.Millisecond)
	for _, i := range missing(out, 1000) {
		if i >= 40 {
			t.Fatalf("datagram %d lost after the first 40", i)
		}
	}
	if n := len(missing(out, 1000)); n < 10 || n > 30 {
		t.Fatalf("loss=50 over 40 datagrams lost %d", n)
	}
}

func TestOrderKeptUnderJitterAndDuplication(t *testing.T) {
	out := feed(t, 3, "delay=20ms,jitter=10ms,dup=20", 2000, 1200, 50*time.Microsecond)
	dups := 0
	for i := 1; i < len(out); i++ {
		if out[i] < out[i-1] {
			t.Fatalf("reordered without reorder: %d after %d", out[i], out[i-1])
		}
		if out[i] == out[i-1] {
			dups++
		}
	}
	if dups < 300 || dups > 500 {
		t.Fatalf("dup=20 gave %d duplicates of 2000", dups)
	}
}

func TestReorderGap(t *testing.T) {
	// A held datagram leaves right behind the second later datagram that is
	// not held itself: exactly 2 later datagrams overtake it. The last few
	// held ones never see 2 more and wait for the 1 s limit instead.
	const n = 400
	out, d := feedDir(t, 1, "reorder=30,reorder-gap=2,reorder-delay=1s", n, 100, time.Microsecond)
	if len(out) != n || len(missing(out, n)) != 0 {
		t.Fatalf("lost datagrams: %d out", len(out))
	}
	pos := make([]int, n)
	for i, x := range out {
		pos[x] = i
	}
	overtaken := 0
	for x := 0; x < n; x++ {
		k := 0
		for y := x + 1; y < n; y++ {
			if pos[y] < pos[x] {
				k++
			}
		}
		switch {
		case k == 2:
			overtaken++
		case k != 0 && x < n-10:
			t.Fatalf("datagram %d overtaken by %d later ones", x, k)
		}
	}
	held := int(d.stats.Reordered)
	if held < 80 || held > 160 || overtaken < held-3 || overtaken > held {
		t.Fatalf("held %d, overtaken by 2: %d", held, overtaken)
	}
}

func TestBottleneckTailDrop(t *testing.T) {
	// 8 Mbit/s = 1000 bytes per ms; queue 10000 bytes. 30 datagrams of 1000
	// bytes at once: 10 fit, the rest are tail-dropped; they leave 1 ms apart.
	d := newDirection("test", 1, 1, mustSpec(t, "rate=8,queue=10000"), nil)
	b := make([]byte, 1000)
	for i := 0; i < 30; i++ {
		d.process(b, t0)
	}
	if d.stats.QueueDrops != 20 || len(d.sched) != 10 {
		t.Fatalf("queue drops %d, queued %d; want 20 and 10", d.stats.QueueDrops, len(d.sched))
	}
	for i := 1; len(d.sched) > 0; i++ {
		p := heap.Pop(&d.sched).(*pkt)
		if want := t0.Add(time.Duration(i) * time.Millisecond); !p.release.Equal(want) {
			t.Fatalf("datagram %d leaves at +%v, want +%v", i, p.release.Sub(t0), want.Sub(t0))
		}
	}
	// After 5 ms half the queue has drained: 5 more fit.
	for i := 0; i < 10; i++ {
		d.process(b, t0.Add(5*time.Millisecond))
	}
	if d.stats.QueueDrops != 25 {
		t.Fatalf("queue drops %d after the drain, want 25", d.stats.QueueDrops)
	}
}
