http://mon.example.com/
var a = weekdayRange("MON", "FRI") || weekdayRange("SAT", "GMT") || weekdayRange("sun", "mon", "GMT");
var b = dateRange(1) || dateRange("JAN", "DEC") || dateRange(1, "JAN", 1995, 31, "DEC", 2099, "GMT") ||
        dateRange(1995, 2099) || dateRange("JUN", 1, "AUG", 15) || dateRange(1, 2, 3);
var c = timeRange(0, 23) || timeRange(8, 30, 17, 45) || timeRange(0, 0, 0, 23, 59, 59, "GMT") || timeRange("x");
var __v = (a ? "PROXY a:1" : "PROXY b:2") + (b ? "; HTTPS c:3" : "") + (c ? "; DIRECT" : "");
