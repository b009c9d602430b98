From far!lee Mon Oct 26 16:45:12 1998 remote from hub
Received: by hub.uucp; Mon, 26 Oct 98 16:45:12 EST
From: lee@far.uucp (Lee Park)
To: jsmith, kwong
Subject: Minutes of the October meeting
Date: Mon, 26 Oct 98 16:45:12 EST
Message-Id: <A0003@hub.uucp>

Attached below are the minutes.

1. Budget approved.
2. Next meeting on 23 November.
